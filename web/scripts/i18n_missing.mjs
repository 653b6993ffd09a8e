#!/usr/bin/env node
// Lists, per locale, what its table lacks against the English one: keys of
// "en" it does not hold, keys it holds that "en" does not, and texts whose
// placeholders differ from the English text's. Run it after merging branches
// that added keys, to see what is left to translate:
//
//   node scripts/i18n_missing.mjs            # every locale
//   node scripts/i18n_missing.mjs de fr      # only these
//   node scripts/i18n_missing.mjs --keys de  # only the missing keys with their English text, as JSON
//
// Exits 1 when anything is listed. The five tables built on the English base
// ("ja", "ko", "de", "fr", "ru") do not hold the base namespaces' keys: they
// are read from "en", so they count as present, and a base key written into
// one of those tables counts as extra.
import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import process from 'node:process'

const I18N = path.resolve(import.meta.dirname, '../src/i18n')
const LANG = path.join(I18N, 'lang')
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g
const ON_ENGLISH_BASE = new Set(['ja', 'ko', 'de', 'fr', 'ru'])

const readJson = file => JSON.parse(readFileSync(file, 'utf8'))
const baseNamespaces = new Set(readJson(path.join(I18N, 'englishBase.json')).namespaces)
const isBaseKey = key => baseNamespaces.has(key.slice(0, key.indexOf('.')))
const placeholders = text => [...new Set([...text.matchAll(PLACEHOLDER)].map(m => m[1]))].sort().join(',')

const args = process.argv.slice(2)
const keysOnly = args[0] === '--keys'
const wanted = keysOnly ? args.slice(1) : args
const en = readJson(path.join(LANG, 'en.json'))
const locales = readdirSync(LANG).filter(f => f.endsWith('.json')).map(f => f.slice(0, -5))
	.filter(locale => locale !== 'en' && (wanted.length === 0 || wanted.includes(locale)))

const say = line => process.stdout.write(`${line}\n`)

let problems = 0
const pending = {}
for (const locale of locales) {
	const table = readJson(path.join(LANG, `${locale}.json`))
	const onBase = ON_ENGLISH_BASE.has(locale)
	const expected = Object.keys(en).filter(key => !(onBase && isBaseKey(key)))
	const missing = expected.filter(key => !(key in table))
	const extra = Object.keys(table).filter(key => !(key in en) || (onBase && isBaseKey(key)))
	const mismatched = Object.keys(table).filter(key => key in en && typeof table[key] === 'string'
		&& placeholders(table[key]) !== placeholders(en[key]))
	const notText = Object.keys(table).filter(key => typeof table[key] !== 'string')
	problems += missing.length + extra.length + mismatched.length + notText.length
	if (keysOnly) {
		pending[locale] = Object.fromEntries(missing.map(key => [key, en[key]]))
		continue
	}
	const lines = [
		...missing.map(key => `  missing   ${key}: ${JSON.stringify(en[key])}`),
		...extra.map(key => `  extra     ${key}`),
		...mismatched.map(key => `  placeholders ${key}: {${placeholders(table[key])}} instead of {${placeholders(en[key])}}`),
		...notText.map(key => `  not text  ${key}`),
	]
	say(`${locale}: ${lines.length === 0 ? 'complete' : `${missing.length} missing, ${extra.length} extra, ${mismatched.length} placeholder mismatches`}`)
	for (const line of lines) {
		say(line)
	}
}
if (keysOnly) {
	say(JSON.stringify(pending, null, '\t'))
}
process.exit(problems === 0 ? 0 : 1)
