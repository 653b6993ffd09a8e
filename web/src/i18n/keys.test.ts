import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'

import { describe, expect, it } from 'vitest'

import { nativeMessageKeys } from '../../test-support/nativeKeys'
import { placeholders } from '@/domain/i18n/message'
import en from './lang/en.json'
import { loadTable, LOCALES, type Table } from './locales'

// Every locale's table as the app uses it (the five on the English base
// with the base merged in).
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
