import { describe, expect, it } from 'vitest'

import { pairCode } from './pairCode'

describe('pairCode', () => {
	it.each([
		['a hex fingerprint, upper-cased, in two groups', '3f9ab27c0d1e5566778899aabbccddeeff00112233445566778899aabbccddee', '3F9A B27C'],
		['the same fingerprint in another case gives the same code', '3F9AB27C0D1E', '3F9A B27C'],
		['separators a peer writes are skipped', '3f:9a:b2:7c:0d', '3F9A B27C'],
		['a short fingerprint shows as far as it goes', 'ab1', 'AB1'],
		['no fingerprint, no code', '', ''],
	])('%s', (_title, fingerprint, code) => {
		expect(pairCode(fingerprint)).toBe(code)
	})
})
