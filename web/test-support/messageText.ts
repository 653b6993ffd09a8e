import { createTranslator, isLiteral, type KeyWithValues, type MessageValue } from '@/domain/i18n/message'
import en from '@/i18n/lang/en.json'

const { translate } = createTranslator(en)

// A value of a message as English reads it: a literal as written, a record
// translated.
export function englishOf(value: MessageValue): string {
	return isLiteral(value) ? value.literal : translate(value as KeyWithValues | string)
}

// A message with each record or literal among its values read in English,
// so that a test can name what a notice says without spelling out how it is
// put together.
export function withEnglishValues(message: unknown): unknown {
	if (typeof message !== 'object' || message === null || !('key' in message)) {
		return message
	}
	const { key, values } = message as KeyWithValues
	if (values === undefined) {
		return message
	}
	return {
		key,
		values: Object.fromEntries(Object.entries(values).map(([name, value]) =>
			[name, typeof value === 'object' && value !== null ? { literal: englishOf(value) } : value])),
	}
}

// A thrown message text (a key or a record's JSON text) as English reads it.
export function englishMessage(text: string): string {
	return translate(text)
}
