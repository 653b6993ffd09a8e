import { formatBytes } from '../format'
import { type KeyWithValues, keyWithValues, literal, type MessageValues, serializeMessage } from '../i18n/message'
import { maskSecrets } from '../logs/mask'
import { isNativeMessageKey, type NativeMessageKey, parseNativeError } from '../nativeError'
import { MiB } from './limits'
import { textOf } from './mapping'

// Every refusal inside a subscription import: an Error whose message is the
// message text of "error.subscriptionRuleUnsupported" with a short detail,
// or of another key named by the caller.

export const RULE_UNSUPPORTED = 'error.subscriptionRuleUnsupported'

export class ImportError extends Error {
	override readonly name = 'ImportError'
}

// `detail` names the part: a message of the table, or a text of the
// document's own (a rule as written), shown as written and never taken for
// a key.
export function unsupported(detail: string | KeyWithValues): ImportError {
	return new ImportError(serializeMessage(keyWithValues(RULE_UNSUPPORTED,
		{ detail: typeof detail === 'string' ? literal(detail) : detail })))
}

// A part named by a message of the table ("subscriptions.refusal…") whose
// values are the document's own words (names, options, values), kept as
// written, so that the sentence reads whole in the user's language.
export function unsupportedPart(key: string, values: Readonly<Record<string, string | number>> = {}): ImportError {
	return unsupported(keyWithValues(key, Object.fromEntries(Object.entries(values)
		.map(([name, value]) => [name, typeof value === 'number' ? value : literal(value)]))))
}

// The longest piece of a provider's address quoted back: enough to spot a
// placeholder or a typo without filling the message.
const QUOTED_URL_LENGTH = 120

// Masked as the log masks it (a token in its path or query), since the
// message is shown, copied and kept in the activity log.
export function quotedUrl(url: unknown): string {
	const text = maskSecrets(textOf(url))
	return text.length > QUOTED_URL_LENGTH ? `${text.slice(0, QUOTED_URL_LENGTH)}…` : text
}

// A provider whose address is not an http or https URL, named with it.
export function providerUrlInvalid(provider: string, url: unknown): ImportError {
	return new ImportError(serializeMessage(keyWithValues('error.providerUrlInvalid', { name: literal(provider), url: literal(quotedUrl(url)) })))
}

export type ProviderKind = 'proxy' | 'rule'

const KIND_LABELS: Readonly<Record<ProviderKind, string>> = {
	proxy: 'subscriptions.proxyProvider',
	rule: 'subscriptions.ruleProvider',
}

// A refusal that concerns one provider: it names the provider, its kind and
// its address, so that it never reads as the subscription's own.
function providerRefusal(key: string, kind: ProviderKind, name: string, url: string, values: MessageValues): ImportError {
	return new ImportError(serializeMessage(keyWithValues(key, {
		kind: { key: KIND_LABELS[kind] }, name: literal(name), url: literal(quotedUrl(url)), ...values,
	})))
}

// Limits are whole MiB but for a provider's own "size-limit".
function limitText(bytes: number): string {
	return bytes % MiB === 0 ? `${bytes / MiB} MiB` : formatBytes(bytes)
}

// A provider the document reads from a file of the device it was written
// for ("type: file"): a subscription fetched by its address has no such file.
// What to ask for differs: nodes come as a link list, rules only within a
// profile or from a list of their own on the web.
export function providerLocalFile(kind: ProviderKind, name: string, path: unknown): ImportError {
	const values = { name: literal(name), path: literal(quotedUrl(path)) }
	return new ImportError(serializeMessage(kind === 'rule'
		? keyWithValues('error.ruleProviderLocalFile', values)
		: keyWithValues('error.providerLocalFile', { kind: { key: KIND_LABELS[kind] }, ...values })))
}

export function providerTooLarge(kind: ProviderKind, name: string, url: string, limit: number): ImportError {
	return providerRefusal('error.providerTooLarge', kind, name, url, { limit: literal(limitText(limit)) })
}

// A size as the refusals name it, in the units of the limits beside it;
// rounded up, so that a size just past a limit never reads as the limit.
export function sizeText(bytes: number): string {
	if (bytes >= MiB) {
		return `${(Math.ceil(bytes / MiB * 10) / 10).toFixed(1)} MiB`
	}
	return bytes >= 1024 ? `${(Math.ceil(bytes / 1024 * 10) / 10).toFixed(1)} KiB` : `${bytes} B`
}

// A rule provider whose text alone is larger than the profile it would go
// into may be: refused unread, whatever it holds.
export function ruleProviderOverProfile(name: string, url: string, size: number, limit: number): ImportError {
	return providerRefusal('error.providerOverProfile', 'rule', name, url,
		{ size: literal(sizeText(size)), limit: literal(limitText(limit)) })
}

// A rule provider that holds no list of rules ("payload").
export function ruleProviderNotList(name: string, url: string, size: number): ImportError {
	return providerRefusal('error.providerNotRuleList', 'rule', name, url, { size: literal(sizeText(size)) })
}

// A rule provider past `limit` that is not written as a plain list: the
// general YAML reader, which such a text would keep busy for seconds and
// hundreds of megabytes, reads none that large.
export function ruleProviderNotPlainList(name: string, url: string, size: number, limit: number): ImportError {
	return providerRefusal('error.providerNotPlainRuleList', 'rule', name, url,
		{ size: literal(sizeText(size)), limit: literal(limitText(limit)) })
}

export function providersTooLarge(limit: number): ImportError {
	return new ImportError(serializeMessage(keyWithValues('error.providersTooLarge', { limit: literal(limitText(limit)) })))
}

// A provider whose download failed, told by what the native side answered.
// `limit` is the largest body the download took, for a body over it.
export function providerFailed(kind: ProviderKind, name: string, url: string, error: unknown, limit: number): ImportError {
	const cause = parseNativeError(error)
	switch (cause.key) {
	case 'native.subscriptionHttpStatus':
		return providerRefusal('error.providerHttpStatus', kind, name, url, { status: literal(String(cause.values.status ?? '')) })
	case 'native.subscriptionForbidden':
		return providerRefusal('error.providerHttpStatus', kind, name, url, { status: literal('403 Forbidden') })
	case 'native.subscriptionNotFound':
		return providerRefusal('error.providerHttpStatus', kind, name, url, { status: literal('404 Not Found') })
	case 'native.subscriptionFetchFailed':
		return providerRefusal('error.providerUnreachable', kind, name, url, { error: { key: transportReason(cause.values.error) } })
	case 'native.subscriptionNotUtf8':
		return providerRefusal('error.providerNotText', kind, name, url, {})
	case 'error.subscriptionTooLarge':
		return providerTooLarge(kind, name, url, limit)
	default:
		// Only a native key is shown: a text of another kind would be the
		// words of a library, in English.
		return providerRefusal('error.providerFailed', kind, name, url, { error: cause.key ?? 'native.commandFailed' })
	}
}

// Why a download got no answer: the native side names it with one of the
// transport keys; anything else is told as a failed connection.
function transportReason(reason: unknown): NativeMessageKey {
	return isNativeMessageKey(reason) && reason.startsWith('native.transport') ? reason : 'native.transportFailed'
}

// A rule matcher of the document that cannot be carried over (a geo name the
// rule-set mirror cannot have). Whatever the document's format, no other
// format would carry it either, so the message suggests none.
export function matcherUnsupported(detail: string): ImportError {
	return new ImportError(serializeMessage(keyWithValues('error.subscriptionMatcherUnsupported', { detail: literal(detail) })))
}

// Two outbounds of the document under one tag.
export function duplicateTag(tag: string): ImportError {
	return new ImportError(serializeMessage(keyWithValues('error.subscriptionDuplicateTag', { tag: literal(tag) })))
}

// A rule that routes to a group the import left out: without the group the
// rule's connections would go elsewhere unseen.
export function ruleToLeftOutGroup(rule: string, group: string, reason: KeyWithValues): ImportError {
	return new ImportError(serializeMessage(keyWithValues('error.subscriptionRuleToLeftOutGroup',
		{ rule: literal(rule), group: literal(group), reason })))
}

export function refused(key: string): ImportError {
	return new ImportError(key)
}
