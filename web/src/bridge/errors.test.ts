import { describe, expect, it } from 'vitest'

import { BridgeError, failureText, unsupported } from './errors'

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

describe('failureText', () => {
	it.each([
		['an error with a message', new Error('native.connectionBusy'), 'native.connectionBusy'],
		['a BridgeError', unsupported('tun.busy'), 'tun.busy'],
		['an error without a message', new Error(''), 'fallback.key'],
		['a native error text', 'native.openFailed', 'native.openFailed'],
		['a key with values as JSON text', '{"key":"a.b","values":{"n":1}}', '{"key":"a.b","values":{"n":1}}'],
		['an empty text', '', 'fallback.key'],
		['null', null, 'fallback.key'],
		['undefined', undefined, 'fallback.key'],
		['a number', 42, 'fallback.key'],
		['an object with a message field', { message: 'not an Error' }, 'fallback.key'],
	])('%s', (_name, failure, expected) => {
		expect(failureText(failure, 'fallback.key')).toBe(expected)
	})
})
