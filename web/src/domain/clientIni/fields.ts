import { type KeyWithValues, keyWithValues, literal } from '../i18n/message'
import { unsupported } from '../subscription/errors'

// The line and field grammar of client configuration lists.

export interface Entry {
	text: string
	line: number
	section: string
}

// Why a line cannot be used: a record in the user's language, or the name
// of the option (as the line writes it) whose value cannot be read.
export type LineFault = string | KeyWithValues

export function lineFault(fault: LineFault): KeyWithValues {
	return typeof fault === 'string' ? keyWithValues('subscriptions.lineOptionUnreadable', { option: literal(fault) }) : fault
}

// A line's fault, named with its line.
export function lineError(entry: Entry, fault: LineFault): Error {
	return unsupported(keyWithValues('subscriptions.atLine', { line: entry.line, detail: lineFault(fault) }))
}

// A fault of the "subscriptions." texts, its values the line's own words.
export const lineKey = (key: string, values: Record<string, string> = {}): KeyWithValues =>
	keyWithValues(`subscriptions.${key}`, Object.fromEntries(Object.entries(values).map(([name, value]) => [name, literal(value)])))

const COMMENT = /^\s*(#|;|\/\/)/
const HEADER = /^\[([^\]]+)\]$/

// The meaningful lines: no byte-order mark, no empty or comment lines; a
// bracketed line sets the section (lower-cased), "proxy" before any header.
export function collectEntries(text: string): Entry[] {
	const entries: Entry[] = []
	let section = 'proxy'
	const lines = text.replace(/^\uFEFF/, '').split(/\r?\n/)
	lines.forEach((raw, index) => {
		const trimmed = raw.trim()
		if (trimmed === '' || COMMENT.test(trimmed)) {
			return
		}
		const header = HEADER.exec(trimmed)
		if (header) {
			section = header[1].trim().toLowerCase()
			return
		}
		entries.push({ text: trimmed, line: index + 1, section })
	})
	return entries
}

export function unquote(item: string): string {
	if (item.length >= 2) {
		const quote = item[0]
		if ((quote === '"' || quote === "'") && item.endsWith(quote)) {
			return item.slice(1, -1).replace(/\\(["'\\])/g, '$1')
		}
	}
	return item
}

// Splits at the first "="; both sides trimmed and unquoted.
export function splitNameValue(text: string): { name: string, value: string } {
	const at = text.indexOf('=')
	if (at <= 0) {
		throw unsupported({ key: 'subscriptions.lineNotNameValue' })
	}
	return { name: unquote(text.slice(0, at).trim()), value: unquote(text.slice(at + 1).trim()) }
}

const OPENING: Readonly<Record<string, string>> = { '(': ')', '[': ']', '{': '}' }

// Splits at commas outside quotes; a backslash inside a quoted run escapes
// the next character (both stay at this stage). Items are trimmed.
// `nested`: commas inside brackets do not split either (a WireGuard line's
// list of peers, each a braced list of its own).
export function splitCommaList(value: string, nested = false): string[] {
	const items: string[] = []
	let current = ''
	let quote: string | null = null
	const closing: string[] = []
	for (let i = 0; i < value.length; i++) {
		const char = value[i]
		if (quote !== null) {
			current += char
			if (char === '\\') {
				if (i + 1 >= value.length) {
					throw unsupported({ key: 'subscriptions.lineUnterminated' })
				}
				current += value[++i]
			} else if (char === quote) {
				quote = null
			}
		} else if (char === '"' || char === "'") {
			quote = char
			current += char
		} else if (nested && char in OPENING) {
			closing.push(OPENING[char])
			current += char
		} else if (nested && char === closing.at(-1)) {
			closing.pop()
			current += char
		} else if (char === ',' && closing.length === 0) {
			items.push(current.trim())
			current = ''
		} else {
			current += char
		}
	}
	if (quote !== null || closing.length > 0) {
		throw unsupported({ key: 'subscriptions.lineUnterminated' })
	}
	items.push(current.trim())
	return items
}

const FIELD = /^([A-Za-z][A-Za-z0-9_-]*)\s*=(.+)$/s
const BASE64_TAIL = /^[^=]*[^=\s]={1,2}$/

export interface Fields {
	fields: Map<string, string>
	// The first key given as written, per lower-cased key.
	written: Map<string, string>
	positional: string[]
}

// Items that look like key=value are fields (keys lower-cased; a repeated
// key is refused); Base64 text ending in "=" signs stays positional.
export function classifyItems(items: string[], entry: Entry): Fields {
	const fields = new Map<string, string>()
	const written = new Map<string, string>()
	const positional: string[] = []
	// A full-width comma between two options ("tfo=true，udp-relay=true")
	// separates them, as a comma does.
	for (const item of items.flatMap(given => given.split(/\s*，\s*(?=[A-Za-z][A-Za-z0-9_-]*\s*=)/))) {
		const match = FIELD.exec(item)
		if (match && !BASE64_TAIL.test(item)) {
			const key = match[1].toLowerCase()
			if (fields.has(key)) {
				throw lineError(entry, lineKey('lineDuplicateOption', { option: match[1] }))
			}
			fields.set(key, unquote(match[2].trim()))
			written.set(key, match[1])
		} else {
			positional.push(unquote(item))
		}
	}
	return { fields, written, positional }
}
