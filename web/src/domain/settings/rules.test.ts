import { describe, expect, it } from 'vitest'

import { acceptPreferences, stripSecrets } from './preferences'
import { acceptAppPolicies, acceptNetworkSecurity, acceptSession, normalizeWindowRecord, parseLegacyBoolean, unusableAppPolicies } from './rules'

describe('client setting rules', () => {
	it.each([
		[{ width: 1200, height: 500, defaultWidth: 980 }, { width: 1200, height: 640, defaultWidth: 980 }],
		[{ width: 1200, height: 800, defaultWidth: 1000 }, { width: 980, height: 800, defaultWidth: 980 }],
		[{ width: 850, height: 900, defaultWidth: 980 }, { width: 900, height: 900, defaultWidth: 980 }],
		[{ width: 1000.6, height: 700.4, defaultWidth: 980 }, { width: 1001, height: 700, defaultWidth: 980 }],
	])('normalises the window record %j', (stored, expected) => {
		expect(normalizeWindowRecord(stored)).toEqual(expected)
	})

	it.each([[null], [{ width: '1', height: 2 }], [{ width: Number.NaN, height: 2 }]])('refuses the window record %j', stored => {
		expect(() => normalizeWindowRecord(stored)).toThrow('error.preferencesNotSaved')
	})

	it('repairs the protection record field by field', () => {
		expect(acceptNetworkSecurity({ protectionMode: 'strict', dnsLeakProtection: 'yes', ipv6Policy: 'x' })).toEqual({
			protectionMode: 'strict', dnsLeakProtection: true, ipv6Policy: 'follow', maliciousDomainBlock: false,
		})
		expect(() => acceptNetworkSecurity([])).toThrow('error.preferencesNotSaved')
	})

	it('keeps only valid application policies', () => {
		expect(acceptAppPolicies({ 'C:\\a.exe': 'proxy', '': 'direct', 'b': 'inherit', [`${'x'.repeat(300)}`]: 'block' }))
			.toEqual({ 'C:\\a.exe': 'proxy' })
		expect(acceptAppPolicies('nope')).toEqual({})
	})

	it.each([
		['a map of good policies', { '/usr/bin/a': 'proxy', 'b': 'direct' }, []],
		['an empty name and an unknown policy', { '': 'direct', '/usr/bin/a': 'proxy', 'b': 'sometimes' }, [{ '': 'direct' }, { b: 'sometimes' }]],
		['a name too long', { [`${'x'.repeat(257)}`]: 'block' }, [{ [`${'x'.repeat(257)}`]: 'block' }]],
		['a prototype key', JSON.parse('{"__proto__": "proxy", "a": "direct"}'), [JSON.parse('{"__proto__": "proxy"}')]],
		['no map at all', ['a'], [['a']]],
	])('names what a stored policy map holds that it cannot use: %s', (_, stored, unusable) => {
		expect(unusableAppPolicies(stored)).toEqual(unusable)
	})

	it.each([['true', true], ['false', false], ['yes', undefined], ['TRUE', undefined]])('legacy boolean %j', (text, value) => {
		expect(parseLegacyBoolean(text)).toBe(value)
	})

	it('accepts a session of at most 16384 characters', () => {
		expect(acceptSession({ refreshToken: '' })).toEqual({ refreshToken: '' })
		expect(() => acceptSession({ refreshToken: 'x'.repeat(16385) })).toThrow()
	})
})

describe('version-1 preferences', () => {
	it('reads every field with a fallback and drops secrets', () => {
		const record = acceptPreferences(stripSecrets({
			version: 1, locale: 'xx', probeConcurrency: 100, theme: 'blue', password: 'hunter2', extra: 1,
			chains: { p: ['a', 'b', 7] }, selectedNodes: { p: 'a', q: 5 },
		}))
		expect(record).toEqual({
			version: 1, locale: 'en', showTraySpeed: false, theme: 'system', baseUrl: '', email: '',
			connectionMode: 'system', routeMode: 'rule', activeProfileId: '', nodeSort: 'default',
			probeConcurrency: 64, chinaGeosite: true, adBlock: false,
			selectedNodes: { p: 'a' }, chains: {}, chainGroups: {},
		})
	})

	it('refuses any version but 1', () => {
		expect(() => acceptPreferences({ version: 2 })).toThrow('error.preferencesNotSaved')
	})

	it('keeps at most 50 chain groups of 16 nodes, names cut to 80', () => {
		const groups = Array.from({ length: 60 }, (_, i) => ({ id: `g${i}`, name: 'n'.repeat(90), nodes: Array(20).fill('x') }))
		const record = acceptPreferences({ version: 1, chainGroups: { p: groups } })
		expect(record.chainGroups.p).toHaveLength(50)
		expect(record.chainGroups.p[0].name).toHaveLength(80)
		expect(record.chainGroups.p[0].nodes).toHaveLength(16)
	})
})
