import { normalizeClientRule } from '../clientIni/parse'
import { listRule, type RouteRule } from '../rules/clashRules'
import { isObject } from '../isObject'
import { ruleProviderNotList, ruleProviderNotPlainList, unsupportedPart } from './errors'
import { MAX_EXPANDED_LIST_ENTRIES, MAX_SUBSCRIPTION_BYTES } from './limits'
import { plainPayload } from './payloadList'
import { readYaml } from './yaml'

// A rule provider's list as the import uses it: its entries as Clash rule
// lines and, for a long domain or address list, the one headless rule that
// carries the whole list as a rule set. Reading a downloaded list (up to a
// profile's size) is the import's longest step, so the page hands it to its
// worker (`RuleListReader`); the functions here are pure.

export interface RuleList {
	entries: string[]
	// The list as one rule, where it may be carried whole.
	carried?: RouteRule
}

// A downloaded rule provider: its name and address (for refusals), its
// text and size in bytes, and its definition's format and behavior.
export interface RuleListSource {
	name: string
	url: string
	text: string
	size: number
	format?: string
	behavior: string
}

export type RuleListReader = (source: RuleListSource) => Promise<RuleList>

// The text of a provider of lines: one entry per line, blank lines and
// comments left out.
export function cleanLines(text: string): string[] {
	return text.replace(/^\uFEFF/, '').split(/\r?\n/).map(line => line.trim())
		.filter(line => line !== '' && !/^(#|;|\/\/)/.test(line))
}

// A provider's items as Clash rule lines of its behavior.
export function ruleEntries(name: string, format: string | undefined, behavior: string, items: readonly unknown[]): string[] {
	return items.map(item => {
		if (typeof item !== 'string' || item.trim() === '') {
			throw unsupportedPart('subscriptions.refusalProviderInvalidRule', { name })
		}
		const entry = item.trim()
		if (format === 'quantumult') {
			return normalizeClientRule(entry)
		}
		if (behavior === 'classical') {
			if (/^(MATCH|FINAL|RULE-SET),/.test(entry)) {
				throw unsupportedPart('subscriptions.refusalProviderNestedRule', { name })
			}
			return entry
		}
		if (behavior === 'ipcidr') {
			return `IP-CIDR,${entry}`
		}
		if (entry.includes(',')) {
			throw unsupportedPart('subscriptions.refusalProviderDomain', { name })
		}
		if (entry.startsWith('+.')) {
			return `DOMAIN-SUFFIX,${entry.slice(2)}`
		}
		if (entry.startsWith('.')) {
			return `DOMAIN-SUFFIX,${entry}`
		}
		return /[?*]/.test(entry) ? `DOMAIN-WILDCARD,${entry}` : `DOMAIN,${entry}`
	})
}

// The one rule of a domain or address list longer than the expansion
// takes; none for short lists and those of other kinds, which are expanded.
// An entry of its own flags ("1.2.3.0/24,no-resolve") keeps the expansion,
// which reads them.
export function carriedRule(format: string | undefined, behavior: string, entries: readonly string[]): RouteRule | undefined {
	if ((behavior !== 'domain' && behavior !== 'ipcidr') || format === 'quantumult'
		|| entries.length <= MAX_EXPANDED_LIST_ENTRIES || entries.some(entry => entry.indexOf(',') !== entry.lastIndexOf(','))) {
		return undefined
	}
	return listRule(entries)
}

// The "payload" of a JSON object (as the rule-set decoder writes it);
// undefined for a text that is not one.
function jsonPayload(text: string): { payload: unknown } | undefined {
	if (!/^\s*\{/.test(text)) {
		return undefined
	}
	try {
		const value: unknown = JSON.parse(text)
		return isObject(value) ? { payload: value.payload } : undefined
	} catch {
		return undefined
	}
}

function items(source: RuleListSource): unknown[] {
	const { name, url, text, size, format } = source
	if (format === 'text' || format === 'quantumult') {
		return cleanLines(text)
	}
	const plain = plainPayload(text)
	if (plain) {
		return plain
	}
	const json = jsonPayload(text)
	let payload = json?.payload
	if (!json) {
		if (size > MAX_SUBSCRIPTION_BYTES) {
			throw ruleProviderNotPlainList(name, url, size, MAX_SUBSCRIPTION_BYTES)
		}
		let parsed: unknown
		try {
			parsed = readYaml(text)
		} catch {
			throw unsupportedPart('subscriptions.refusalProviderYaml', { name })
		}
		payload = isObject(parsed) ? parsed.payload : undefined
	}
	if (!Array.isArray(payload)) {
		throw ruleProviderNotList(name, url, size)
	}
	return payload
}

export function readRuleList(source: RuleListSource): RuleList {
	const entries = ruleEntries(source.name, source.format, source.behavior, items(source))
	return { entries, carried: carriedRule(source.format, source.behavior, entries) }
}

export const readRuleListHere: RuleListReader = async source => readRuleList(source)
