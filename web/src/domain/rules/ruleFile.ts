import { parseDocument } from 'yaml'

import { MAX_EXPANDED_LIST_ENTRIES, MAX_PROVIDER_RULES, MAX_YAML_ALIASES } from '../subscription/limits'
import { type Mapping, RuleSetExpander } from '../subscription/providers'
import { convertClashRules, type RouteRule } from './clashRules'

// A user's rule file given as text (a domain or address list, a Clash rule
// provider in YAML, or classical rule lines) turned into headless rules the
// core can hold in an inline rule set.

export const MAX_RULE_FILE_BYTES = 1_572_864

type Behavior = 'domain' | 'ipcidr' | 'classical'

const YAML_START = /^(\[|\{|payload\s*:|behavior\s*:|- |---(\s|$)|%YAML )/
const IP_CIDR = /^[0-9A-Fa-f:.]+\/\d+$/
const DOMAIN_CHARS = /^[\p{L}\p{N}+*?._-]+$/u
const DOMAIN_NEEDS = /[\p{L}\p{N}_*?]/u
const FORBIDDEN = ['action', 'geosite', 'geoip', 'source_geoip', 'inbound', 'auth_user']

function invalid(): Error {
	return new Error('customRules.invalidFile')
}

function meaningfulLines(text: string): string[] {
	return text.split(/\r?\n/).map(line => line.trim()).filter(line => line !== '' && !/^(#|;|\/\/)/.test(line))
}

function readYamlStrictly(text: string): unknown {
	const document = parseDocument(text, { logLevel: 'silent', uniqueKeys: false, prettyErrors: false })
	if (document.errors.length > 0) {
		throw invalid()
	}
	try {
		return document.toJS({ maxAliasCount: MAX_YAML_ALIASES })
	} catch {
		throw invalid()
	}
}

function entriesOf(text: string): { entries: unknown[], behavior?: unknown } {
	const lines = meaningfulLines(text)
	if (lines.length === 0 || !YAML_START.test(lines[0])) {
		return { entries: lines }
	}
	const value = readYamlStrictly(text)
	if (Array.isArray(value)) {
		return { entries: value }
	}
	if (typeof value === 'object' && value !== null && Array.isArray((value as Mapping).payload)
		&& Object.keys(value).every(key => key === 'payload' || key === 'behavior')) {
		return { entries: (value as Mapping).payload as unknown[], behavior: (value as Mapping).behavior }
	}
	throw invalid()
}

function kindOf(entry: string): Behavior {
	if (entry.includes(',')) {
		return 'classical'
	}
	return IP_CIDR.test(entry) ? 'ipcidr' : 'domain'
}

function checkMatchers(rule: RouteRule): void {
	if (FORBIDDEN.some(key => key in rule) || Object.keys(rule).every(key => key === 'outbound')) {
		throw new Error('customRules.matcherUnsupported')
	}
	if (Array.isArray(rule.rules)) {
		for (const inner of rule.rules as RouteRule[]) {
			checkMatchers(inner)
		}
	}
}

function noNodes(): never {
	throw invalid()
}

// The destination fields of a headless rule: one matches when any value of
// any of them does.
const DESTINATION_FIELDS = new Set(['domain', 'domain_suffix', 'domain_keyword', 'domain_regex', 'ip_cidr'])

// A long list as one rule that holds all its names and ranges, in the place
// of the first, as a subscription's long rule lists reach the core: a rule a
// name would take the stored rule sets some 36 bytes a name (a published
// list of 50,000 would not fit), and a rule set matches when any of its
// rules does, so the one rule matches what they did. The other rules of a
// classical file stay as they are. Short lists keep a rule an entry.
function carriedList(rules: RouteRule[]): RouteRule[] {
	if (rules.length <= MAX_EXPANDED_LIST_ENTRIES) {
		return rules
	}
	let carried: Record<string, unknown[]> | undefined
	const kept: RouteRule[] = []
	for (const rule of rules) {
		const fields = Object.keys(rule)
		const values = rule[fields[0]]
		if (fields.length !== 1 || !DESTINATION_FIELDS.has(fields[0]) || !Array.isArray(values)) {
			kept.push(rule)
			continue
		}
		if (carried === undefined) {
			carried = {}
			kept.push(carried)
		}
		const list = carried[fields[0]] ??= []
		for (const value of values) {
			list.push(value)
		}
	}
	return kept
}

export async function parseRuleFile(text: string): Promise<RouteRule[]> {
	if (new TextEncoder().encode(text).length > MAX_RULE_FILE_BYTES) {
		throw new Error('customRules.tooLarge')
	}
	const body = text.replace(/^\uFEFF/, '').trim()
	if (body === '') {
		throw invalid()
	}
	const { entries: raw, behavior: declared } = entriesOf(body)
	if (raw.length > MAX_PROVIDER_RULES || !raw.every(entry => typeof entry === 'string' && entry.trim() !== '')) {
		throw invalid()
	}
	const entries = (raw as string[]).map(entry => entry.trim())
	let behavior: unknown = declared
	if (behavior === undefined) {
		const kinds = new Set(entries.map(kindOf))
		if (kinds.size > 1) {
			throw new Error('customRules.mixedBehavior')
		}
		behavior = [...kinds][0] ?? 'domain'
	}
	if (behavior !== 'domain' && behavior !== 'ipcidr' && behavior !== 'classical') {
		throw invalid()
	}
	if (behavior === 'domain' && !entries.every(entry => DOMAIN_CHARS.test(entry) && DOMAIN_NEEDS.test(entry))) {
		throw invalid()
	}
	const providers = new Map<string, Mapping>([['user', { type: 'inline', behavior, payload: entries }]])
	const expander = new RuleSetExpander(providers, { total: 0 }, noNodes)
	const lines = await expander.expand([behavior === 'ipcidr' ? 'RULE-SET,user,DIRECT,no-resolve' : 'RULE-SET,user,DIRECT'])
	return carriedList(convertClashRules(lines, () => 'direct').map(rule => {
		checkMatchers(rule)
		const { outbound: _outbound, ...matcher } = rule
		return matcher
	}))
}
