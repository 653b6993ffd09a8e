import { describe, expect, it } from 'vitest'

import {
	composeEntry, type CustomRuleSet, offeredTargets, restoreCustomRuleSets, type RuleSetForm, ruleSetTargets,
	validateCustomRuleSets,
} from './customRuleSets'

const ENTRY: CustomRuleSet = {
	id: 'ads', name: 'Ads', enabled: false, source: '/home/u/ads.srs', remote: false, viaProxy: false, size: 10,
	digest: 'a'.repeat(64), updatedAt: 1_000, intervalHours: 0, mode: 'route', target: 'reject', rules: [{ domain: ['ads.test'] }],
}

describe('targets a user rule set can point at', () => {
	const config = JSON.stringify({
		outbounds: [
			{ type: 'selector', tag: 'select' },
			{ type: 'selector', tag: 'Streaming' },
			{ type: 'urltest', tag: 'Auto' },
			{ type: 'direct', tag: 'direct' },
			{ type: 'trojan', tag: 'HK-01' },
			{ type: 'clash-fallback', tag: 'Backup' },
			{ type: 'selector', tag: 'dns' },
		],
		route: { rule_set: [{ type: 'remote', tag: 'geosite-cn' }, { tag: 'ads' }] },
	})

	it.each([
		['a profile with groups and rule sets', config, ['direct', 'select', 'reject', 'Streaming', 'Auto', 'Backup'], ['geosite-cn', 'ads']],
		['no profile', undefined, ['direct', 'select', 'reject'], []],
		['a text that does not parse', '{', ['direct', 'select', 'reject'], []],
	])('%s', (_name, text, route, replace) => {
		expect(ruleSetTargets(text)).toEqual({ route, replace })
	})

	it('offers a target that went away first, so that it stays selectable', () => {
		const targets = ruleSetTargets(config)
		expect(offeredTargets(targets, 'route', 'Gone')).toEqual(['Gone', ...targets.route])
		expect(offeredTargets(targets, 'route', 'Auto')).toEqual(targets.route)
		expect(offeredTargets(targets, 'replace', '')).toEqual(['geosite-cn', 'ads'])
	})
})

describe('the entry the editor saves', () => {
	const form: RuleSetForm = { name: '  Ads  ', url: '', mode: 'route', target: 'reject', intervalHours: 24, viaProxy: true }
	const file = { source: '/home/u/ads.srs', size: 10, digest: 'a'.repeat(64), rules: [{ domain: ['ads.test'] }] }
	const newer = { ...file, source: 'https://rules.test/ads.srs', size: 12, digest: 'b'.repeat(64) }

	it.each<[string, RuleSetForm, typeof file, CustomRuleSet | undefined, Partial<CustomRuleSet>]>([
		['a new file entry', form, file, undefined,
			{ id: 'new-id', name: 'Ads', enabled: true, source: '/home/u/ads.srs', remote: false, intervalHours: 0, updatedAt: 5_000 }],
		['a new URL entry', { ...form, url: ' https://rules.test/ads.srs ' }, newer, undefined,
			{ source: 'https://rules.test/ads.srs', remote: true, intervalHours: 24, digest: 'b'.repeat(64), viaProxy: true }],
		['an edit with the same content', form, file, ENTRY, { id: 'ads', enabled: false, updatedAt: 1_000 }],
		['an edit with new content', { ...form, url: 'https://rules.test/ads.srs' }, newer, ENTRY, { id: 'ads', updatedAt: 5_000, size: 12 }],
	])('%s', (_name, input, ruleFile, edited, expected) => {
		const entry = composeEntry(input, ruleFile, edited, 'new-id', 5_000)
		expect(entry).toMatchObject(expected)
		expect(validateCustomRuleSets([entry])).toEqual([entry])
	})
})

describe('list validation', () => {
	it.each([
		['not a list', { a: 1 }, 'customRules.tooLarge'],
		['more than 32 entries', Array.from({ length: 33 }, (_, i) => ({ ...ENTRY, id: `e${i}` })), 'customRules.tooLarge'],
		['a repeated id', [ENTRY, ENTRY], 'customRules.invalidFile'],
		['an interval over a month', [{ ...ENTRY, intervalHours: 721 }], 'customRules.invalidFile'],
		['two enabled replacements of one rule set', [{ ...ENTRY, enabled: true, mode: 'replace', target: 'x' },
			{ ...ENTRY, id: 'b', enabled: true, mode: 'replace', target: 'x' }], 'customRules.duplicateOverride'],
	])('refuses %s', (_name, list, key) => {
		expect(() => validateCustomRuleSets(list)).toThrow(key)
	})

	it('accepts two replacements of one rule set when one is off, and answers a copy', () => {
		const list = [{ ...ENTRY, enabled: true, mode: 'replace' as const, target: 'x' }, { ...ENTRY, id: 'b', mode: 'replace' as const, target: 'x' }]
		const valid = validateCustomRuleSets(list)
		expect(valid).toEqual(list)
		expect(valid[0].rules).not.toBe(list[0].rules)
	})
})

describe('the stored list read at start', () => {
	it('keeps every usable entry in its place, fills what an entry can do without and answers the rest apart', () => {
		const { viaProxy: _proxy, intervalHours: _interval, updatedAt: _updated, ...older } = { ...ENTRY, id: 'older' }
		const remote = { ...ENTRY, id: 'remote', source: 'https://rules.test/a.txt' }
		delete (remote as Partial<CustomRuleSet>).remote
		const broken = [{ ...ENTRY, id: 'no-digest', digest: undefined }, { ...ENTRY, id: 'bad name', name: 7 }, 'text', { ...ENTRY }]
		const restored = restoreCustomRuleSets([ENTRY, broken[0], older, broken[1], broken[2], remote, broken[3]])
		expect(restored.entries).toEqual([
			ENTRY,
			{ ...ENTRY, id: 'older', viaProxy: false, intervalHours: 0, updatedAt: 0 },
			{ ...ENTRY, id: 'remote', source: 'https://rules.test/a.txt', remote: true },
		])
		expect(restored.unusable).toEqual(JSON.parse(JSON.stringify(broken)))
	})

	it.each([
		['not a list', { a: 1 }],
		['more than 32 entries', Array.from({ length: 33 }, (_, i) => ({ ...ENTRY, id: `e${i}` }))],
	])('refuses a value that is %s whole, rather than reading it as empty', (_name, value) => {
		expect(() => restoreCustomRuleSets(value)).toThrow('customRules.tooLarge')
	})
})
