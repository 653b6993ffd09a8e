import fc from 'fast-check'
import { describe, expect, it } from 'vitest'

import { NATIVE_MESSAGE_KEYS } from '@/generated/nativeMessageKeys'
import { unsupported } from '@/bridge/errors'
import { errorText, failureText, hasNativeCause, nativeErrorCauses, nativeErrorDetail, nativeErrorKey, parseNativeError } from './nativeError'

// The answers below are the exact texts the native bridge sends: a key, or
// {"key": ..., "values": {...}} with the value names in byte order.
const WRAPPED_CANCEL = '{"key":"native.tunGuardBlocking","values":{"error":"native.connectCancelled"}}'

describe('parseNativeError', () => {
	it.each([
		['a bare key', 'native.connectCancelled', 'native.connectCancelled', {}],
		['a key with values', '{"key":"native.proxyPortUnavailable","values":{"port":7890}}', 'native.proxyPortUnavailable', { port: 7890 }],
		['a key whose value is another error', WRAPPED_CANCEL, 'native.tunGuardBlocking', { error: 'native.connectCancelled' }],
		['an Error carrying the text', new Error('native.lanRejected'), 'native.lanRejected', {}],
		['a page key', 'error.requestFailed', undefined, {}],
		['a bridge text', 'Command connect_core not found', undefined, {}],
		['an OS text', 'Permission denied (os error 13)', undefined, {}],
		['a record of an unknown key', '{"key":"native.noSuchKey","values":{"a":1}}', undefined, {}],
		['a record with text around it', ' {"key":"native.connectCancelled"}', undefined, {}],
		['broken JSON', '{"key":"native.connectCancelled",', undefined, {}],
		['a key inside a longer text', 'xnative.connectCancelled', undefined, {}],
		['nothing', undefined, undefined, {}],
		['a number', 42, undefined, {}],
	])('reads %s', (_name, answer, key, values) => {
		const parsed = parseNativeError(answer)
		expect(parsed.key).toBe(key)
		expect(parsed.values).toEqual(values)
		expect(nativeErrorKey(answer)).toBe(key)
	})

	it('keeps the answer text for showing', () => {
		expect(parseNativeError(new Error('Permission denied')).text).toBe('Permission denied')
		expect(parseNativeError(WRAPPED_CANCEL).text).toBe(WRAPPED_CANCEL)
	})

	it('reads every native key as itself', () => {
		for (const key of NATIVE_MESSAGE_KEYS) {
			expect(nativeErrorKey(key)).toBe(key)
		}
	})

	it('answers a native key or the fallback for any text, and never throws', () => {
		const known = new Set<string>(NATIVE_MESSAGE_KEYS)
		const nativeKey = fc.constantFrom(...NATIVE_MESSAGE_KEYS)
		const answer = fc.oneof(
			fc.string({ maxLength: 200 }),
			fc.string({ unit: 'grapheme', maxLength: 80 }),
			nativeKey,
			fc.tuple(nativeKey, fc.jsonValue({ maxDepth: 3 })).map(([key, values]) => JSON.stringify({ key, values })),
			fc.tuple(fc.string({ maxLength: 20 }), fc.dictionary(fc.string({ maxLength: 8 }), fc.jsonValue({ maxDepth: 2 })))
				.map(([key, values]) => JSON.stringify({ key, values })),
			fc.tuple(nativeKey, fc.string({ maxLength: 10 })).map(([key, junk]) => `{"key":"${key}"${junk}`),
		)
		fc.assert(fc.property(answer, text => {
			const parsed = parseNativeError(text)
			expect(parsed.key === undefined || known.has(parsed.key)).toBe(true)
			expect(parsed.text).toBe(text)
			expect(typeof parsed.values).toBe('object')
			nativeErrorCauses(text).forEach(cause => expect(known.has(cause)).toBe(true))
		}), { numRuns: 500 })
	})
})

describe('hasNativeCause', () => {
	it.each([
		['the key itself', 'native.connectCancelled', true],
		['the key as the cause of another', WRAPPED_CANCEL, true],
		['a cause two levels down',
			JSON.stringify({ key: 'native.tunGuardBlocking', values: { error: JSON.stringify({ key: 'native.coreSpawnFailed', values: { error: 'native.connectCancelled' } }) } }), true],
		['another key', 'native.connectionBusy', false],
		['the key as a piece of a text', 'connectCancelled', false],
		['the key inside a plain text', 'the connect was native.connectCancelled', false],
		['the key as a value that is not an error', '{"key":"native.probeFailed","values":{"error":"native.connectCancelled!"}}', false],
	])('%s', (_name, answer, expected) => {
		expect(hasNativeCause(answer, 'native.connectCancelled')).toBe(expected)
		expect(hasNativeCause(new Error(answer), 'native.connectCancelled')).toBe(expected)
	})

	it('is true when any of the keys is a cause', () => {
		expect(hasNativeCause('native.tunServiceOutdated', 'native.tunServiceNotInstalled', 'native.tunServiceOutdated')).toBe(true)
		expect(hasNativeCause('native.tunServiceReady', 'native.tunServiceNotInstalled', 'native.tunServiceOutdated')).toBe(false)
	})

	it('stops following causes at a fixed depth', () => {
		let text = 'native.connectCancelled'
		for (let i = 0; i < 12; i++) {
			text = JSON.stringify({ key: 'native.tunGuardBlocking', values: { error: text } })
		}
		expect(hasNativeCause(text, 'native.connectCancelled')).toBe(false)
		expect(nativeErrorCauses(text)).toHaveLength(9)
	})
})

describe('nativeErrorDetail', () => {
	it('reads the literal words a failure carries beside its key, and nothing else', () => {
		const refused = '{"key":"native.probeFailed","values":{"detail":{"literal":"CONNECT tunnel failed, response 502"},"error":"native.transportRefused"}}'
		expect(nativeErrorDetail(refused)).toBe('CONNECT tunnel failed, response 502')
		expect(nativeErrorDetail('{"key":"native.probeFailed","values":{"detail":"native.transportRefused"}}')).toBeUndefined()
		expect(nativeErrorDetail('{"key":"native.probeFailed","values":{"detail":{"literal":""}}}')).toBeUndefined()
		expect(nativeErrorDetail('native.probeTimedOut')).toBeUndefined()
		expect(nativeErrorDetail('not json')).toBeUndefined()
	})
})

describe('errorText', () => {
	it.each([
		['a native error text', 'native.openFailed', 'native.openFailed'],
		['an empty text stays empty', '', ''],
		['an error with a message', new Error('native.probeTimedOut'), 'native.probeTimedOut'],
		['a BridgeError', unsupported('tun.busy'), 'tun.busy'],
		['an error without a message', new Error(''), ''],
		['null', null, 'null'],
		['undefined', undefined, 'undefined'],
		['a number', 42, '42'],
		['an object with a message field', { message: 'not an Error' }, '[object Object]'],
	])('%s', (_name, failure, expected) => {
		expect(errorText(failure)).toBe(expected)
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
