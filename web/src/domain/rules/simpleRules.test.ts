import { describe, expect, it } from 'vitest'

import {
	checkContent, filterSimpleRules, mergeSimpleRules, readSimpleRule, type RememberedRule, type SimpleRule, userRuleMatcher,
	type SimpleType,
} from './simpleRules'

describe('simple reading of a route rule', () => {
	it.each([
		['one suffix through the proxy', { domain_suffix: ['a.test'], outbound: 'select' }, { type: 'domain_suffix', value: 'a.test', policy: 'select' }],
		['a single text value', { domain: 'a.test', outbound: 'direct' }, { type: 'domain', value: 'a.test', policy: 'direct' }],
		['a port number', { port: [443], outbound: 'direct' }, { type: 'port', value: '443', policy: 'direct' }],
		['a reject action', { ip_cidr: ['10.0.0.0/8'], action: 'reject' }, { type: 'ip_cidr', value: '10.0.0.0/8', policy: 'reject' }],
		['an explicit route action', { process_name: ['curl'], action: 'route', outbound: 'direct' }, { type: 'process_name', value: 'curl', policy: 'direct' }],
	])('reads %s', (_name, rule, reading) => {
		expect(readSimpleRule(rule)).toEqual(reading)
	})

	it.each([
		['a second value', { domain_suffix: ['a.test', 'b.test'], outbound: 'select' }],
		['an inverted matcher', { domain_suffix: ['a.test'], outbound: 'select', invert: true }],
		['an outbound other than direct and select', { domain_suffix: ['a.test'], outbound: 'Tokyo' }],
		['a second matcher field', { domain_suffix: ['a.test'], network: 'tcp', outbound: 'direct' }],
		['a sniff action', { domain: ['a.test'], action: 'sniff' }],
		['no simple matcher', { rule_set: ['x'], outbound: 'direct' }],
		['an object value', { domain: [{ a: 1 }], outbound: 'direct' }],
		['a list', [{ domain: ['a.test'], outbound: 'direct' }]],
		['a text', 'DOMAIN,a.test,DIRECT'],
	])('refuses %s', (_name, rule) => {
		expect(readSimpleRule(rule)).toBeUndefined()
	})
})

describe('content check', () => {
	it.each<[SimpleType, string, string | undefined]>([
		['port', '443', '443'],
		['port', ' 1 ', '1'],
		['port', '65535', '65535'],
		['port', '0', undefined],
		['port', '65536', undefined],
		['port', '8.5', undefined],
		['port', '1e3', undefined],
		['domain', '  a.test ', 'a.test'],
		['domain', 'bad domain!!', undefined],
		['domain', 'a..test', undefined],
		['domain', 'bücher.test', 'bücher.test'],
		['domain_suffix', '   ', undefined],
		['domain_suffix', 'bad domain!!', undefined],
		['domain_suffix', '.example.cn', '.example.cn'],
		['domain_suffix', '-bad.test', undefined],
		['domain_keyword', 'google', 'google'],
		['domain_keyword', 'two words', undefined],
		['domain_regex', '^ads\\.', '^ads\\.'],
		['domain_regex', '(unclosed', undefined],
		['ip_cidr', '10.0.0.0/8', '10.0.0.0/8'],
		['ip_cidr', '192.168.1.1', '192.168.1.1'],
		['ip_cidr', '2001:db8::/32', '2001:db8::/32'],
		['ip_cidr', '10.0.0.0/33', undefined],
		['ip_cidr', '256.1.1.1', undefined],
		['ip_cidr', 'example.com', undefined],
		['process_name', 'firefox', 'firefox'],
		['process_name', '/usr/bin/firefox', undefined],
	])('%s %j', (type, content, expected) => {
		expect(checkContent(type, content)).toBe(expected)
	})
})

describe('merging the edits into the profile rules', () => {
	const remembered = (rules: unknown[]): RememberedRule[] =>
		rules.map((rule, index) => ({ id: `r${index}`, rule, reading: readSimpleRule(rule), user: false }))
	const editable = (items: RememberedRule[]): SimpleRule[] =>
		items.flatMap(item => item.reading ? [{ id: item.id, ...item.reading }] : [])

	it('keeps unreadable and unchanged rules as they were, rewrites the changed and drops the removed', () => {
		const sniff = { action: 'sniff' }
		const same = { domain: 'keep.test', outbound: 'direct' }
		const base = remembered([sniff, same, { domain_suffix: ['old.test'], outbound: 'select' }, { port: 22, action: 'reject' }])
		const edited = editable(base).filter(rule => rule.id !== 'r3')
			.map(rule => rule.id === 'r2' ? { ...rule, value: 'new.test', policy: 'reject' as const } : rule)
		const { rules: merged, userRules } = mergeSimpleRules(base, edited)
		expect(merged).toEqual([sniff, same, { domain_suffix: ['new.test'], action: 'reject' }])
		expect(merged[1]).toBe(same)
		expect(userRules).toEqual([])
	})

	it.each([
		['before the trailing catch-all', [{ domain: ['a.test'], outbound: 'direct' }, { outbound: 'select' }], 1],
		['before a reject catch-all', [{ action: 'reject', method: 'drop' }], 0],
		['at the end without a catch-all', [{ domain: ['a.test'], outbound: 'direct' }, { rule_set: ['x'], outbound: 'select' }], 2],
		['not before a rule with a sniff action', [{ action: 'sniff', outbound: 'direct' }], 1],
	])('adds new rules %s', (_name, rules, at) => {
		const base = remembered(rules)
		const added: SimpleRule = { id: 'new', type: 'port', value: '443', policy: 'select' }
		const { rules: merged, userRules } = mergeSimpleRules(base, [...editable(base), added])
		expect(merged).toHaveLength(rules.length + 1)
		expect(merged[at]).toEqual({ port: [443], outbound: 'select' })
		expect(userRules).toEqual([{ port: [443], outbound: 'select' }])
	})

	it('keeps the user\'s rules marked through later edits and drops the removed ones', () => {
		const mine = { domain_suffix: ['mine.test'], outbound: 'select' }
		const gone = { domain: ['gone.test'], outbound: 'direct' }
		const theirs = { domain: ['theirs.test'], outbound: 'direct' }
		const base = [theirs, mine, gone].map((rule, index) => ({ id: `r${index}`, rule, reading: readSimpleRule(rule), user: rule !== theirs }))
		const edited = editable(base).filter(rule => rule.id !== 'r2').map(rule => rule.id === 'r1' ? { ...rule, policy: 'direct' as const } : rule)
		const { rules, userRules } = mergeSimpleRules(base, edited)
		expect(rules).toEqual([theirs, { domain_suffix: ['mine.test'], outbound: 'direct' }])
		expect(userRules).toEqual([{ domain_suffix: ['mine.test'], outbound: 'direct' }])
		const isUser = userRuleMatcher(userRules)
		expect(rules.map(isUser)).toEqual([false, true])
		expect(userRuleMatcher(undefined)(theirs)).toBe(false)
	})
})

it('filters by value or code, ignoring case', () => {
	const rules: SimpleRule[] = [
		{ id: '1', type: 'domain_suffix', value: 'Example.test', policy: 'direct' },
		{ id: '2', type: 'port', value: '443', policy: 'select' },
	]
	expect(filterSimpleRules(rules, ' example ').map(rule => rule.id)).toEqual(['1'])
	expect(filterSimpleRules(rules, 'port').map(rule => rule.id)).toEqual(['2'])
	expect(filterSimpleRules(rules, '')).toHaveLength(2)
})
