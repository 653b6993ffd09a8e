import { keyWithValues, literal, serializeMessage } from '../i18n/message'

// Every refusal inside a subscription import: an Error whose message is the
// message text of "error.subscriptionRuleUnsupported" with a short detail,
// or of another key named by the caller.

export const RULE_UNSUPPORTED = 'error.subscriptionRuleUnsupported'

export class ImportError extends Error {
	override readonly name = 'ImportError'
}

export function unsupported(detail: string): ImportError {
	return new ImportError(serializeMessage(keyWithValues(RULE_UNSUPPORTED, { detail })))
}

// The longest piece of a provider's address quoted back: enough to spot a
// placeholder or a typo without filling the message.
const QUOTED_URL_LENGTH = 120

// A provider whose address is not an http or https URL, named with it.
export function providerUrlInvalid(provider: string, url: unknown): ImportError {
	const text = String(url)
	const quoted = text.length > QUOTED_URL_LENGTH ? `${text.slice(0, QUOTED_URL_LENGTH)}…` : text
	return new ImportError(serializeMessage(keyWithValues('error.providerUrlInvalid', { name: literal(provider), url: literal(quoted) })))
}

export function refused(key: string): ImportError {
	return new ImportError(key)
}
