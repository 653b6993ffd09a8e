import { describe, expect, it } from 'vitest'

import { normalizeProfile } from './subscription/normalize'
import { clipShownText, neutraliseShownText } from './shownText'

describe('texts from outside as they are shown', () => {
	it.each([
		['a right-to-left override', '\u202Egnp.exe', 'gnp.exe'],
		['isolates and marks', 'a\u2066b\u2069\u200Ec\u061C', 'abc'],
		['control characters and white space', '\u3000 Tokyo\t01\n\u0085', 'Tokyo01'],
		['a plain name', '香港 01 🇭🇰', '香港 01 🇭🇰'],
	])('%s', (_, text, shown) => {
		expect(neutraliseShownText(text)).toBe(shown)
	})

	it('clips by characters as read, never inside one, with an ellipsis', () => {
		expect(clipShownText('🇭🇰🇭🇰🇭🇰', 3)).toBe('🇭🇰🇭🇰🇭🇰')
		expect(clipShownText('🇭🇰🇭🇰🇭🇰🇭🇰', 3)).toBe('🇭🇰🇭🇰…')
		expect(clipShownText('abcdef', 4)).toBe('abc…')
		expect([...clipShownText('😀'.repeat(10), 5)]).toHaveLength(5)
	})

	it('gives nodes a name safe to show, and keeps the tag they are found by', () => {
		const { nodes } = normalizeProfile(JSON.stringify({ outbounds: [{ type: 'trojan', tag: '\u202Egnp.exe', server: 'h', server_port: 1 }] }))
		expect([nodes[0].id, nodes[0].name]).toEqual(['\u202Egnp.exe', 'gnp.exe'])
	})

	it('refuses a WireGuard endpoint and an outbound that share a tag, as the core does, naming the tag', () => {
		const text = JSON.stringify({
			outbounds: [{ type: 'trojan', tag: 'W', server: 'h', server_port: 1 }],
			endpoints: [{ type: 'wireguard', tag: 'W', peers: [{ address: 'w', port: 1 }] }],
		})
		expect(() => normalizeProfile(text)).toThrow('error.subscriptionDuplicateTag')
	})
})
