import { keyWithValues, serializeMessage } from '../i18n/message'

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

export function refused(key: string): ImportError {
	return new ImportError(key)
}
