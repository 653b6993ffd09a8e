import { describe, expect, it } from 'vitest'

import { createTranslator } from '../i18n/message'
import de from '@/i18n/lang/de.json'
import en from '@/i18n/lang/en.json'
import {
	composeEntry, type CustomRuleSet, MAX_CUSTOM_RULE_SETS_BYTES, offeredTargets, restoreCustomRuleSets, ruleFileRefusal,
	type RuleSetForm, ruleSetTargets, validateCustomRuleSets,
} from './customRuleSets'
import { MAX_RULE_FILE_BYTES, parseRuleFile } from './ruleFile'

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
		['not a list', { a: 1 }, 'customRules.invalidFile'],
		['a repeated id', [ENTRY, ENTRY], 'customRules.invalidFile'],
		['an interval over a month', [{ ...ENTRY, intervalHours: 721 }], 'customRules.invalidFile'],
		['two enabled replacements of one rule set', [{ ...ENTRY, enabled: true, mode: 'replace', target: 'x' },
			{ ...ENTRY, id: 'b', enabled: true, mode: 'replace', target: 'x' }], 'customRules.duplicateOverride'],
	])('refuses %s', (_name, list, key) => {
		expect(() => validateCustomRuleSets(list)).toThrow(key)
	})

	// What is past the limit and the limit, in the user's words: the
	// count, or what the list would take stored against what it may take.
	const refusal = (list: unknown, table: Record<string, string> = en) => {
		try {
			validateCustomRuleSets(list)
		} catch (failure) {
			return createTranslator(table).translate((failure as Error).message)
		}
		return 'accepted'
	}
	const names = (id: string, length: number): CustomRuleSet => ({ ...ENTRY, id, rules: [{ domain: ['n'.repeat(length)] }] })
	// A list of one entry whose names take the rest of the limit.
	const filling = (past: number) => [names('a', MAX_CUSTOM_RULE_SETS_BYTES - JSON.stringify([names('a', 0)]).length + past)]
	const OVER = 'more than the 1.75 MiB they may take. Remove a rule set or use a shorter list. Your rule sets were not changed.'
	it.each([
		['33 entries', Array.from({ length: 33 }, (_, i) => ({ ...ENTRY, id: `e${i}` })),
			'You can keep at most 32 user rule sets. Remove one before you add another. Your rule sets were not changed.'],
		['two lists of a million names\' letters', [names('a', 1_000_000), names('b', 1_000_000)],
			`Your user rule sets would take 2.0 MiB together, ${OVER}`],
		['a list a byte past the limit', filling(1), `Your user rule sets would take 1.8 MiB together, ${OVER}`],
		['a list at the limit', filling(0), 'accepted'],
	])('names what passes the list\'s limit: %s', (_name, list, text) => {
		expect(refusal(list)).toBe(text)
	})

	it('names the limit in the user\'s language', () => {
		expect(refusal([names('a', 1_000_000), names('b', 1_000_000)], de)).toBe('Ihre eigenen Regelsätze würden zusammen 2.0 MiB belegen, '
			+ 'mehr als die 1.75 MiB, die sie belegen dürfen. Entfernen Sie einen Regelsatz oder verwenden Sie eine kürzere Liste. '
			+ 'Ihre Regelsätze wurden nicht geändert.')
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
		expect(() => restoreCustomRuleSets(value)).toThrow(/customRules\.(invalidFile|tooMany)/)
	})
})

describe('a rule file as large as one may be', () => {
	// 100,000 names (the most a file may hold) filling 1.5 MiB, one a line:
	// the list as stored grows the most against the file's size.
	const NAMES = 100_000
	const file = (() => {
		const stem = 'n'.repeat(Math.floor(MAX_RULE_FILE_BYTES / NAMES) - 12)
		// Names a letter longer until the file is the limit exactly.
		const longer = MAX_RULE_FILE_BYTES - NAMES * (stem.length + 12) + 1
		return Array.from({ length: NAMES }, (_, i) => `${i < longer ? `${stem}n` : stem}${String(i).padStart(6, '0')}.test`).join('\n')
	})()

	it('is stored beside a small one within the rule sets\' limit, its names in one rule', async () => {
		const size = new TextEncoder().encode(file).length
		expect(size).toBe(MAX_RULE_FILE_BYTES)
		const rules = await parseRuleFile(file)
		expect(rules).toHaveLength(1)
		expect((rules[0].domain as string[]).length).toBe(NAMES)
		const form: RuleSetForm = { name: 'List', url: '', mode: 'route', target: 'direct', intervalHours: 0, viaProxy: false }
		const entry = composeEntry(form, { source: 'list.txt', size, digest: 'c'.repeat(64), rules }, undefined, 'list', 1)
		const list = validateCustomRuleSets([ENTRY, entry])
		expect(list[1].rules).toEqual(rules)
		expect(new TextEncoder().encode(JSON.stringify(list)).length).toBeLessThanOrEqual(MAX_CUSTOM_RULE_SETS_BYTES)
	})
})

describe('the refusal of a rule file past its limit', () => {
	const { translate } = createTranslator(en)
	const native = (values: Record<string, unknown>) => new Error(JSON.stringify({ key: 'error.ruleFileTooLarge', values }))

	it.each([
		['a file of known size', native({ name: { literal: 'blocklist.txt' }, size: 1_650_000, limit: 1_572_864 }),
			'The rule file "blocklist.txt" (1.6 MiB) was not imported: a rule file may be at most 1.5 MiB. Your rule sets were not changed.'],
		['a download that did not say its size', native({ name: { literal: 'https://lists.test/big.txt' }, limit: 8_388_608 }),
			'The rule file "https://lists.test/big.txt" was not imported: it is larger than 8.0 MiB, the most a rule file may be. Your rule sets were not changed.'],
		['another failure', new Error('customRules.invalidFile'), 'The rule file is invalid'],
	])('names %s with its size in the page\'s units', (_name, failure, text) => {
		const shown = ruleFileRefusal(failure)
		expect(translate((shown as Error).message)).toBe(text)
	})

	it('answers any other failure as it came', () => {
		const failure = new Error('native.connectionBusy')
		expect(ruleFileRefusal(failure)).toBe(failure)
	})
})
