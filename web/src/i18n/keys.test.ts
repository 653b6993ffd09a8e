import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'

import { describe, expect, it } from 'vitest'

import { nativeMessageKeys } from '../../test-support/nativeKeys'
import { placeholders, pluralUse } from '@/domain/i18n/message'
import en from './lang/en.json'
import { loadTable, LOCALES, type Table } from './locales'

// Every locale's table as the app uses it.
const COMPLETE: Record<string, Table> = Object.fromEntries(await Promise.all(
	LOCALES.map(async locale => [locale, await loadTable(locale)] as const)))
const SRC = path.resolve(import.meta.dirname, '..')

function frontEndSources(dir: string): string[] {
	return readdirSync(dir, { withFileTypes: true }).flatMap(entry => {
		const full = path.join(dir, entry.name)
		if (entry.isDirectory()) {
			return frontEndSources(full)
		}
		return /\.(ts|vue)$/.test(entry.name) && !entry.name.endsWith('.test.ts') ? [full] : []
	})
}

describe('message keys', () => {
	it('every native message key has a text in every complete locale', () => {
		const native = nativeMessageKeys()
		expect(native.size).toBeGreaterThan(100)
		for (const [locale, table] of Object.entries(COMPLETE)) {
			const missing = [...native].filter(([key]) => !(key in table)).map(([key, file]) => `${key} (${file})`)
			expect(missing, locale).toEqual([])
		}
	})

	it('every complete locale has the same keys and the same placeholders', () => {
		const keys = Object.keys(en).sort()
		for (const [locale, table] of Object.entries(COMPLETE)) {
			expect(Object.keys(table).sort(), locale).toEqual(keys)
			const differing = keys.filter(key => placeholders(table[key]).sort().join() !== placeholders(en[key as keyof typeof en]).sort().join())
			expect(differing, locale).toEqual([])
		}
	})

	// A number of things reads "1 rule" and "5 rules" in English, and Russian
	// has four forms: a text that counts must say so in a plural block
	// wherever the language has more than one form (Japanese, Korean and
	// Chinese have one). English tells which texts count: a number
	// placeholder followed by a word other than a unit, or a plural block.
	it('every text that counts has its plural forms in each language that has them', () => {
		const numbers = /\{(count|total|online|done|hours|minutes|seconds|days)\} (\p{L}+)/gu
		// Units, and words English does not inflect after a number.
		const unchanging = new Set(['h', 'min', 's', 'ms', 'online', 'available', 'passed'])
		const english = Object.entries(en as Record<string, string>)
		const uncounted = english.flatMap(([key, text]) => [...pluralUse(text).outside.matchAll(numbers)]
			.filter(([, , word]) => !unchanging.has(word)).map(([written]) => `${key}: ${written}`))
		expect(uncounted).toEqual([])
		const counting = english.map(([key, text]) => [key, pluralUse(text).counted] as const).filter(([, counted]) => counted.length > 0)
		expect(counting.length).toBeGreaterThan(0)
		for (const [locale, table] of Object.entries(COMPLETE)) {
			if (new Intl.PluralRules(locale).resolvedOptions().pluralCategories.length === 1) {
				continue
			}
			const missing = counting.flatMap(([key, counted]) => {
				const own = pluralUse(table[key]).counted
				return counted.filter(name => !own.includes(name)).map(name => `${key} (${name})`)
			})
			expect(missing, locale).toEqual([])
		}
	})

	it('every literal key the front end translates exists', () => {
		const literal = /\bt\(\s*'([A-Za-z]+\.[A-Za-z0-9]+)'/g
		const unknown: string[] = []
		for (const file of frontEndSources(SRC)) {
			for (const match of readFileSync(file, 'utf8').matchAll(literal)) {
				if (!(match[1] in en)) {
					unknown.push(`${match[1]} (${path.relative(SRC, file)})`)
				}
			}
		}
		expect(unknown).toEqual([])
	})
})
