import { NATIVE_MESSAGE_KEYS, type NativeMessageKey } from '@/generated/nativeMessageKeys'
import { isLiteral, type MessageValues, parseMessageText } from '@/domain/i18n/message'

// The one reading of a failed native call. The native side answers an error
// as its message key, or as the text {"key": ..., "values": {...}} when the
// key has placeholder values; a value may itself be such a text (the error
// that caused this one). Code decides on the key, never on a piece of the
// text; the text itself is only ever shown (through the translator).

export type { NativeMessageKey }

export interface NativeError {
	// The native message key, or undefined when the answer is none of them
	// (a bridge text, a page's own key, a text from outside).
	key: NativeMessageKey | undefined
	values: MessageValues
	// The answer as it came, for showing.
	text: string
}

const KNOWN: ReadonlySet<string> = new Set(NATIVE_MESSAGE_KEYS)

// How deep nested causes are followed; the native side nests one or two.
const MAX_CAUSE_DEPTH = 8

export function isNativeMessageKey(key: unknown): key is NativeMessageKey {
	return typeof key === 'string' && KNOWN.has(key)
}

// The answer text of a failure: an error's message or a string; '' for
// anything else.
export function nativeErrorText(error: unknown): string {
	if (error instanceof Error) {
		return error.message
	}
	return typeof error === 'string' ? error : ''
}

// The text to show for a failure: an error's non-empty message, a non-empty
// string failure itself (the native side rejects with texts), otherwise the
// caller's fallback key.
export function failureText(error: unknown, fallbackKey: string): string {
	if (error instanceof Error && error.message !== '') {
		return error.message
	}
	if (typeof error === 'string' && error !== '') {
		return error
	}
	return fallbackKey
}

// A failure as text for a status line or a result, with no fallback: a
// string failure itself, an error's message (empty when it has none),
// anything else as String() gives it.
export function errorText(error: unknown): string {
	if (typeof error === 'string') {
		return error
	}
	return error instanceof Error ? error.message : String(error)
}

// Reads a failure (an Error, an answer text or anything else). Never throws.
export function parseNativeError(error: unknown): NativeError {
	const text = nativeErrorText(error)
	if (isNativeMessageKey(text)) {
		return { key: text, values: {}, text }
	}
	const record = parseMessageText(text, isNativeMessageKey)
	if (record && isNativeMessageKey(record.key)) {
		return { key: record.key, values: record.values ?? {}, text }
	}
	return { key: undefined, values: {}, text }
}

// The words of the library or the peer that failed, which a failure may
// carry beside its key for a details line; never translated.
export function nativeErrorDetail(error: unknown): string | undefined {
	const detail = parseNativeError(error).values.detail
	return isLiteral(detail) && detail.literal !== '' ? detail.literal : undefined
}

// The key of a failure, or undefined when it carries none of the native keys.
export function nativeErrorKey(error: unknown): NativeMessageKey | undefined {
	return parseNativeError(error).key
}

// The keys of a failure and of the errors it names as its cause (string
// values that are native error texts themselves), outermost first.
export function nativeErrorCauses(error: unknown): NativeMessageKey[] {
	const keys: NativeMessageKey[] = []
	const walk = (parsed: NativeError, depth: number) => {
		if (parsed.key === undefined) {
			return
		}
		keys.push(parsed.key)
		if (depth >= MAX_CAUSE_DEPTH) {
			return
		}
		for (const value of Object.values(parsed.values)) {
			if (typeof value === 'string') {
				walk(parseNativeError(value), depth + 1)
			}
		}
	}
	walk(parseNativeError(error), 0)
	return keys
}

// True when the failure is `key` or was caused by it: a connect ended by
// the user's cancel stays a cancel when the kill switch wraps it.
export function hasNativeCause(error: unknown, ...keys: NativeMessageKey[]): boolean {
	const causes = new Set(nativeErrorCauses(error))
	return keys.some(key => causes.has(key))
}
