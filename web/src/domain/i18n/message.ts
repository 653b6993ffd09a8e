// Message keys, keys with values and their text form, and the translation
// of any of them with a table. Pure: no Vue, no store.
//
// A message key is "namespace.name" ("native.connectionBusy"). A key with
// values travels as the JSON text {"key": ..., "values": {...}} (the key
// first), the bare key when there are no values.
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

export function createTranslator(table: TranslationTable): Translator {
	const isKnownKey = (key: string) => Object.hasOwn(table, key)

	function valueText(value: MessageValue): string | undefined {
		if (value === undefined) {
			return undefined
		}
		if (typeof value === 'number') {
			return String(value)
		}
		if (isLiteral(value)) {
			return value.literal
		}
		return translate(value)
	}

	function fill(key: string, values: MessageValues): string {
		return table[key].replace(PLACEHOLDER, (written, name: string) => {
			const text = Object.hasOwn(values, name) ? valueText(values[name]) : undefined
			return text ?? written
		})
	}

	function translate(input: Message | null | undefined, values: MessageValues = {}): string {
		if (input === null || input === undefined || input === '') {
			return ''
		}
		if (typeof input !== 'string') {
			return isKnownKey(input.key)
				? fill(input.key, { ...(input.values ?? {}), ...values })
				: input.key
		}
		if (isKnownKey(input)) {
			return fill(input, values)
		}
		const record = parseMessageText(input, isKnownKey)
		return record ? translate(record) : input
	}

	return { isKnownKey, translate }
}

// The placeholder names of a text, in order of first appearance.
export function placeholders(text: string): string[] {
	return [...new Set([...text.matchAll(PLACEHOLDER)].map(match => match[1]))]
}
