import { describe, expect, it } from 'vitest'

import { parseRuleFile } from './ruleFile'

describe('rule files', () => {
	it.each([
		['a plain domain list with comments', '\uFEFF# mine\nexample.com\n+.ads.test\n// more\n*.wild.test\n', [
			{ domain: ['example.com'] },
			{ domain_suffix: ['ads.test'] },
			{ domain_regex: ['(?i)^.*\\.wild\\.test$'] },
		]],
		['an address list', '10.0.0.0/8\n2001:db8::/32', [{ ip_cidr: ['10.0.0.0/8'] }, { ip_cidr: ['2001:db8::/32'] }]],
		['a YAML provider with a declared behaviour', 'payload:\n  - DOMAIN-KEYWORD,track\n  - DST-PORT,25\nbehavior: classical\n', [
			{ domain_keyword: ['track'] },
			{ port: [25] },
		]],
		['a YAML list', '- a.test\n- b.test\n', [{ domain: ['a.test'] }, { domain: ['b.test'] }]],
		['a JSON list', '["a.test"]', [{ domain: ['a.test'] }]],
		['classical lines with an address that will not resolve', 'IP-CIDR,1.0.0.0/8,no-resolve\nPROCESS-NAME,curl', [
			{ ip_cidr: ['1.0.0.0/8'] },
			{ process_name: ['curl'] },
		]],
		['names in other scripts', 'bücher.test\n例子.测试', [{ domain: ['bücher.test'] }, { domain: ['例子.测试'] }]],
	])('reads %s', async (_name, text, rules) => {
		expect(await parseRuleFile(text)).toEqual(rules)
	})

	it.each([
		['an empty file', ' \uFEFF \n', 'customRules.invalidFile'],
		['domains mixed with ranges', 'a.test\n10.0.0.0/8', 'customRules.mixedBehavior'],
		['YAML that does not parse', 'payload: [a.test', 'customRules.invalidFile'],
		['a mapping with other keys', 'payload: [a.test]\nname: x', 'customRules.invalidFile'],
		['an unknown behaviour', 'payload: [a.test]\nbehavior: domainset', 'customRules.invalidFile'],
		['an entry that is not a text', 'payload: [a.test, 3]', 'customRules.invalidFile'],
		['a domain with a space', 'payload: ["a test"]', 'customRules.invalidFile'],
		['a domain of dots only', '...', 'customRules.invalidFile'],
		['an address line that would resolve', 'IP-CIDR,1.0.0.0/8\nDOMAIN,a.test', 'customRules.matcherUnsupported'],
		['a GeoIP line', 'GEOIP,CN,no-resolve', 'customRules.matcherUnsupported'],
		['a file over the size limit', 'a'.repeat(1_572_865), 'customRules.tooLarge'],
	])('refuses %s', async (_name, text, key) => {
		await expect(parseRuleFile(text)).rejects.toThrow(key)
	})

	// Past a thousand entries a list is one rule of all its names and ranges,
	// as a subscription's long lists are; a classical file's other rules stay.
	const numbered = <T>(count: number, entry: (i: number) => T): T[] => Array.from({ length: count }, (_, i) => entry(i))
	it.each([
		['a long domain list', numbered(1_001, i => i % 2 ? `+.S${i}.test` : `n${i}.test`).join('\n'),
			[{ domain: numbered(501, i => `n${2 * i}.test`), domain_suffix: numbered(500, i => `s${2 * i + 1}.test`) }]],
		['a long address list', numbered(1_001, i => `10.${i >> 8}.${i & 255}.0/24`).join('\n'),
			[{ ip_cidr: numbered(1_001, i => `10.${i >> 8}.${i & 255}.0/24`) }]],
		['a long classical list with other rules among its names', [
			'PROCESS-NAME,curl', ...numbered(999, i => `DOMAIN-SUFFIX,s${i}.test`), 'IP-CIDR,10.0.0.0/8,no-resolve', 'DST-PORT,25',
			'DOMAIN-KEYWORD,track'].join('\n'),
		[{ process_name: ['curl'] }, { domain_suffix: numbered(999, i => `s${i}.test`), ip_cidr: ['10.0.0.0/8'], domain_keyword: ['track'] },
			{ port: [25] }]],
	])('reads %s as one rule of its names', async (_name, text, rules) => {
		expect(await parseRuleFile(text)).toEqual(rules)
	})

	it('keeps a rule an entry in a list of a thousand', async () => {
		expect(await parseRuleFile(numbered(1_000, i => `n${i}.test`).join('\n'))).toEqual(numbered(1_000, i => ({ domain: [`n${i}.test`] })))
	})

	it('reads a file of comments alone as no rules', async () => {
		expect(await parseRuleFile('# nothing\n; here')).toEqual([])
	})

	it('refuses a line the rule conversion does not know, naming it', async () => {
		await expect(parseRuleFile('NOPE,x\nDOMAIN,a.test')).rejects.toThrow(/NOPE,x/)
	})
})
