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
// Exits 1 when anything is listed. Every table holds every key: the page
// reads no locale's texts from another's.
import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import process from 'node:process'

const LANG = path.resolve(import.meta.dirname, '../src/i18n/lang')
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g

const readJson = file => JSON.parse(readFileSync(file, 'utf8'))
const PLURAL_AT = /\{([A-Za-z0-9_]+)\s*,\s*plural\s*,/y
const PLURAL_CASE = /\s*(=\d+|zero|one|two|few|many|other)\s*\{/y

// The index after the brace that closes the one at `open`, or -1.
function closing(text, open) {
	let depth = 0
	for (let i = open; i < text.length; i++) {
		if (text[i] === '{') {
			depth++
		} else if (text[i] === '}' && --depth === 0) {
			return i + 1
		}
	}
	return -1
}

// The plural block at `at` as the page reads it (src/domain/i18n/message.ts):
// its argument, its cases' texts and the index after it; undefined when none
// starts there or it is malformed (the text is then taken as written).
function pluralBlockAt(text, at) {
	PLURAL_AT.lastIndex = at
	const head = PLURAL_AT.exec(text)
	if (!head) {
		return undefined
	}
	const cases = new Map()
	let position = PLURAL_AT.lastIndex
	for (;;) {
		PLURAL_CASE.lastIndex = position
		const selector = PLURAL_CASE.exec(text)
		if (!selector) {
			break
		}
		const end = closing(text, PLURAL_CASE.lastIndex - 1)
		if (end < 0) {
			return undefined
		}
		cases.set(selector[1], text.slice(PLURAL_CASE.lastIndex, end - 1))
		position = end
	}
	while (text[position] === ' ') {
		position++
	}
	return text[position] === '}' && cases.has('other') ? { name: head[1], cases: [...cases.values()], end: position + 1 } : undefined
}

// The placeholder names of a text, sorted: a plural block's argument and
// those of its cases, whose own words are not placeholders.
function placeholderNames(text) {
	const names = new Set()
	let plain = ''
	for (let at = 0; at < text.length;) {
		const block = text[at] === '{' ? pluralBlockAt(text, at) : undefined
		if (!block) {
			plain += text[at++]
			continue
		}
		names.add(block.name)
		for (const body of block.cases) {
			placeholderNames(body).forEach(name => names.add(name))
		}
		at = block.end
	}
	for (const match of plain.matchAll(PLACEHOLDER)) {
		names.add(match[1])
	}
	return [...names].sort()
}
const placeholders = text => placeholderNames(text).join(',')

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
	const missing = Object.keys(en).filter(key => !(key in table))
	const extra = Object.keys(table).filter(key => !(key in en))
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
