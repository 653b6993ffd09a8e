import { describe, expect, it } from 'vitest'

import { BridgeError, unsupported } from './errors'

describe('BridgeError', () => {
	it('is an Error named BridgeError whose key defaults to the message', () => {
		const error = new BridgeError('COMMAND_NOT_FOUND', 'bridge mock: unregistered command x')
		expect(error).toBeInstanceOf(Error)
		expect(error.name).toBe('BridgeError')
		expect(error.code).toBe('COMMAND_NOT_FOUND')
		expect(error.i18nKey).toBe('bridge mock: unregistered command x')
		expect(error.cause).toBeUndefined()
	})

	it('keeps a given key and cause', () => {
		const cause = new Error('inner')
		const error = new BridgeError('UNSUPPORTED', 'outer', { i18nKey: 'some.key', cause })
		expect(error.i18nKey).toBe('some.key')
		expect(error.cause).toBe(cause)
	})

	it('unsupported() uses the key as message and key', () => {
		const error = unsupported('preview.probeNeedsDesktop')
		expect(error).toMatchObject({ code: 'UNSUPPORTED', message: 'preview.probeNeedsDesktop', i18nKey: 'preview.probeNeedsDesktop' })
	})
})
