import { describe, expect, it } from 'vitest'

import { foldMemberName, foldMemberNames } from './memberNames'
import { normalizeProfile } from './subscription/normalize'

describe('member names as the core reads them', () => {
	it.each([
		['Listen_Port', 'listen_port'],
		['EXECUTABLE_PATH', 'executable_path'],
		['private_\u212Aey_path', 'private_key_path'],
		['\u017Fervices', 'services'],
		['l\u0131sten', 'l\u0131sten'],
		['\u00C9t\u00E9', '\u00C9t\u00E9'],
	])('folds %s to %s', (name, folded) => {
		expect(foldMemberName(name)).toBe(folded)
	})

	it('renames every option but keeps map entries as written', () => {
		expect(foldMemberNames({ Outbounds: [{ TYPE: 'http', Headers: { 'X-Up': '1' } }], Route: { Final: 'a' } }))
			.toEqual({ outbounds: [{ type: 'http', headers: { 'X-Up': '1' } }], route: { final: 'a' } })
	})

	it('refuses two spellings of one option', () => {
		expect(() => foldMemberNames({ route: { final: 'a', FINAL: 'b' } })).toThrow('native.configAmbiguousMember')
	})

	it('reads a subscription\'s options in any letter case', () => {
		const { config } = normalizeProfile(JSON.stringify({
			Outbounds: [{ Type: 'socks', Tag: 'n1', Server: '127.0.0.1', Server_Port: 1080 }],
			Log: { Output: '/tmp/x' },
			Experimental: { Clash_API: { External_Controller: '0.0.0.0:9090' } },
		}))
		expect(config.outbounds.map(outbound => outbound.tag)).toEqual(['n1', 'direct', 'select'])
		expect(Object.keys(config).filter(name => name !== name.toLowerCase())).toEqual([])
		expect(() => normalizeProfile(JSON.stringify({ outbounds: [], Outbounds: [] }))).toThrow('native.configAmbiguousMember')
	})
})
