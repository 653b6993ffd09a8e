import { describe, expect, it } from 'vitest'

import { compileNameFilter, foldInlineFlags, unreadableNameFilter } from './nameFilter'

// Filters as templates publish them, read as Clash-family cores read them.
describe('a name filter', () => {
	const regions = '(?=.*(港|HK|(?i)Hong))^((?!(落地|台|日|韩|新|深|美)).)*$'
	it.each([
		[regions, '🇭🇰 香港 01', true],
		[regions, 'HK Premium', true],
		[regions, 'hong kong 2', true],
		[regions, 'HONG KONG', true],
		// the flag stands after HK: only the rest of its group ignores case
		[regions, 'hk lite', false],
		[regions, '香港落地', false],
		['(?i:hk|sg)-x', 'Hk-x', true],
		['(?i:hk|sg)-x', 'Hk-X', false],
		['(?i)hk(?-i)X', 'HKX', true],
		['(?i)hk(?-i)X', 'HKx', false],
		['([a-c](?i)[d-f]+)', 'aDE', true],
		['([a-c](?i)[d-f]+)', 'ADE', false],
		['\\A(?#note)[日本]', '日本', true],
		['\\-HK', 'US-HK', true],
		['港`(?i)sg', 'SG 1', true],
	])('%s on "%s" is %s', (filter, name, matches) => {
		expect(compileNameFilter(filter)(name)).toBe(matches)
	})

	it('spells out the part a flag covers, leaving the rest as it is', () => {
		expect(foldInlineFlags('(港|HK|(?i)Hong)')).toBe('(港|HK|[Hh][oO][nN][gG])')
		expect(foldInlineFlags('(?i:ab)c')).toBe('(?:[aA][bB])c')
	})

	it.each([
		['free spacing', '(?x) A | B'],
		['an atomic group', '(?>a)b'],
		['an open group', '(a'],
		['a trailing backslash', 'a\\'],
	])('is not understood with %s', (_, filter) => {
		expect(unreadableNameFilter(filter)).toBe(true)
		expect(() => compileNameFilter(filter)).toThrow()
	})
})
