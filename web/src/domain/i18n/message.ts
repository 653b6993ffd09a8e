// Message keys, keys with values and their text form, and the translation
// of any of them with a table. Pure: no Vue, no store.
//
// A message key is "namespace.name" ("native.connectionBusy"). A key with
// values travels as the JSON text {"key": ..., "values": {...}} (the key
// first), the bare key when there are no values.
//
// A text may choose its words by a number's plural category in the table's
// language, in the ICU form: "{count, plural, one {# node} other {# nodes}}"
// ("=0" and the other categories of Intl.PluralRules also work; "#" is the
// number; placeholders may appear inside).
//
// Values that came from outside (node names, aliases, file names, core log
// lines) are wrapped with `literal`: they are shown as written and never
// looked up as keys, so a subscription or a peer cannot make a text show
// another message.

export interface Literal {
	literal: string
}

export type MessageValue = number | string | null | undefined | Literal | KeyWithValues
export type MessageValues = Record<string, MessageValue>

export interface KeyWithValues {
	key: string
	values?: MessageValues
}

// What a store may keep as a message: a key, a message text, plain text or
// a record.
export type Message = string | KeyWithValues

export type TranslationTable = Readonly<Record<string, string>>

const MESSAGE_TEXT_PREFIX = '{"key":"'
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g
const PLURAL_AT = /\{([A-Za-z0-9_]+)\s*,\s*plural\s*,/y
const PLURAL_CASE = /\s*(=\d+|zero|one|two|few|many|other)\s*\{/y

interface PluralBlock {
	name: string
	cases: Map<string, string>
	end: number
}

// The text inside the braces that open at `open`, and the index after the
// closing brace; undefined when they never close.
function braced(text: string, open: number): { inner: string, end: number } | undefined {
	let depth = 0
	for (let i = open; i < text.length; i++) {
		if (text[i] === '{') {
			depth++
		} else if (text[i] === '}' && --depth === 0) {
			return { inner: text.slice(open + 1, i), end: i + 1 }
		}
	}
	return undefined
}

// The plural block that starts at `at`, or undefined when none does (the
// text is then taken as written).
function pluralBlockAt(text: string, at: number): PluralBlock | undefined {
	PLURAL_AT.lastIndex = at
	const head = PLURAL_AT.exec(text)
	if (!head) {
		return undefined
	}
	const cases = new Map<string, string>()
	let position = PLURAL_AT.lastIndex
	for (;;) {
		PLURAL_CASE.lastIndex = position
		const selector = PLURAL_CASE.exec(text)
		if (!selector) {
			break
		}
		const body = braced(text, PLURAL_CASE.lastIndex - 1)
		if (!body) {
			return undefined
		}
		cases.set(selector[1], body.inner)
		position = body.end
	}
	while (text[position] === ' ') {
		position++
	}
	if (text[position] !== '}' || !cases.has('other')) {
		return undefined
	}
	return { name: head[1], cases, end: position + 1 }
}

// The text cut into plain runs and the plural blocks between them.
function parts(text: string): Array<string | PluralBlock> {
	const found: Array<string | PluralBlock> = []
	let from = 0
	for (let at = text.indexOf('{'); at !== -1; at = text.indexOf('{', at + 1)) {
		const block = pluralBlockAt(text, at)
		if (block) {
			found.push(text.slice(from, at), block)
			from = block.end
			at = block.end - 1
		}
	}
	found.push(text.slice(from))
	return found
}

export function literal(text: string): Literal {
	return { literal: text }
}

export function isLiteral(value: unknown): value is Literal {
	return typeof value === 'object' && value !== null && !Array.isArray(value)
		&& Object.keys(value).length === 1 && typeof (value as Literal).literal === 'string'
}

function isRecord(value: unknown): value is KeyWithValues {
	return typeof value === 'object' && value !== null && !Array.isArray(value)
		&& typeof (value as KeyWithValues).key === 'string'
}

export function keyWithValues(key: string, values: MessageValues): KeyWithValues {
	return { key, values }
}

// The text form of a message: a text stays as it is, a record without
// values is its key, any other record the JSON text with the key first.
export function serializeMessage(message: Message): string {
	if (typeof message === 'string') {
		return message
	}
	const values = message.values ?? {}
	if (Object.keys(values).length === 0) {
		return message.key
	}
	return JSON.stringify({ key: message.key, values })
}

// The record of a message text in JSON form, or undefined. Only a text that
// starts exactly with {"key":" is considered, and only a known key counts.
export function parseMessageText(text: string, isKnownKey: (key: string) => boolean): KeyWithValues | undefined {
	if (!text.startsWith(MESSAGE_TEXT_PREFIX)) {
		return undefined
	}
	let parsed: unknown
	try {
		parsed = JSON.parse(text)
	} catch {
		return undefined
	}
	if (!isRecord(parsed) || !isKnownKey(parsed.key)) {
		return undefined
	}
	const values = parsed.values
	const usable = typeof values === 'object' && values !== null && !Array.isArray(values)
	return usable ? { key: parsed.key, values: values as MessageValues } : { key: parsed.key }
}

export interface Translator {
	isKnownKey(key: string): boolean
	translate(input: Message | null | undefined, values?: MessageValues): string
}

export function createTranslator(table: TranslationTable, locale = 'en'): Translator {
	const isKnownKey = (key: string) => Object.hasOwn(table, key)
	const rules = new Intl.PluralRules(locale)
	// A number value in the table's language: its decimal mark ("1,5" in
	// German), never grouped (a port or an exit code stays one figure).
	const numbers = new Intl.NumberFormat(locale, { useGrouping: false, maximumFractionDigits: 20 })
	const numberText = (value: number) => Number.isFinite(value) ? numbers.format(value) : String(value)

	function valueText(value: MessageValue): string | undefined {
		if (value === undefined) {
			return undefined
		}
		if (typeof value === 'number') {
			return numberText(value)
		}
		if (isLiteral(value)) {
			return value.literal
		}
		return translate(value)
	}

	function chosenCase(block: PluralBlock, value: MessageValue): string {
		if (typeof value !== 'number') {
			return block.cases.get('other')!
		}
		return block.cases.get(`=${value}`) ?? block.cases.get(rules.select(value)) ?? block.cases.get('other')!
	}

	function fill(text: string, values: MessageValues): string {
		return parts(text).map(part => {
			if (typeof part === 'string') {
				return fillPlaceholders(part, values)
			}
			const value = Object.hasOwn(values, part.name) ? values[part.name] : undefined
			const number = typeof value === 'number' ? numberText(value) : valueText(value) ?? '#'
			return fill(chosenCase(part, value).replaceAll('#', number), values)
		}).join('')
	}

	function fillPlaceholders(text: string, values: MessageValues): string {
		return text.replace(PLACEHOLDER, (written, name: string) => {
			const shown = Object.hasOwn(values, name) ? valueText(values[name]) : undefined
			return shown ?? written
		})
	}

	function translate(input: Message | null | undefined, values: MessageValues = {}): string {
		if (input === null || input === undefined || input === '') {
			return ''
		}
		if (typeof input !== 'string') {
			return isKnownKey(input.key)
				? fill(table[input.key], { ...(input.values ?? {}), ...values })
				: input.key
		}
		if (isKnownKey(input)) {
			return fill(table[input], values)
		}
		const record = parseMessageText(input, isKnownKey)
		return record ? translate(record) : input
	}

	return { isKnownKey, translate }
}

// The arguments a text counts with plural blocks (those inside a block's
// cases included), and the text outside every block.
export function pluralUse(text: string): { counted: string[], outside: string } {
	const counted: string[] = []
	let outside = ''
	for (const part of parts(text)) {
		if (typeof part === 'string') {
			outside += part
		} else {
			counted.push(part.name, ...[...part.cases.values()].flatMap(inner => pluralUse(inner).counted))
		}
	}
	return { counted: [...new Set(counted)], outside }
}

// The placeholder names of a text, plural arguments included, in order of
// first appearance.
export function placeholders(text: string): string[] {
	const names = parts(text).flatMap(part => typeof part === 'string'
		? [...part.matchAll(PLACEHOLDER)].map(match => match[1])
		: [part.name, ...[...part.cases.values()].flatMap(placeholders)])
	return [...new Set(names)]
}
