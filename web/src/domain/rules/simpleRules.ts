// The subscription's own route rules in the simple form the rules dialog
// edits: one matcher field with one value and one of three policies. Rules
// that do not fit the form are kept untouched and in place when saving.

import { isObject } from '../isObject'

export type Rule = Record<string, unknown>

export const SIMPLE_TYPES = [
	{ type: 'domain', code: 'DOMAIN', label: 'rules.typeDomain' },
	{ type: 'domain_suffix', code: 'DOMAIN-SUFFIX', label: 'rules.typeDomainSuffix' },
	{ type: 'domain_keyword', code: 'DOMAIN-KEYWORD', label: 'rules.typeDomainKeyword' },
	{ type: 'domain_regex', code: 'DOMAIN-REGEX', label: 'rules.typeDomainRegex' },
	{ type: 'ip_cidr', code: 'IP-CIDR', label: 'rules.typeIpCidr' },
	{ type: 'process_name', code: 'PROCESS-NAME', label: 'rules.typeProcess' },
	{ type: 'port', code: 'PORT', label: 'rules.typePort' },
] as const

export type SimpleType = typeof SIMPLE_TYPES[number]['type']

export const SIMPLE_POLICIES = [
	{ policy: 'direct', code: 'DIRECT', label: 'rules.policyDirect' },
	{ policy: 'select', code: 'PROXY', label: 'rules.policyProxy' },
	{ policy: 'reject', code: 'REJECT', label: 'rules.policyReject' },
] as const

export type SimplePolicy = typeof SIMPLE_POLICIES[number]['policy']

export interface SimpleRule {
	id: string
	type: SimpleType
	value: string
	policy: SimplePolicy
}

export type SimpleReading = Omit<SimpleRule, 'id'>

export function codeOf(type: SimpleType): string {
	return SIMPLE_TYPES.find(item => item.type === type)!.code
}

function scalar(value: unknown): string | undefined {
	if (typeof value === 'string' || (typeof value === 'number' && Number.isFinite(value))) {
		return String(value)
	}
	if (Array.isArray(value) && value.length === 1) {
		return scalar(value[0] as unknown)
	}
	return undefined
}

// The simple reading of a route rule, or undefined when the form cannot
// hold it without losing something.
export function readSimpleRule(rule: unknown): SimpleReading | undefined {
	if (!isObject(rule)) {
		return undefined
	}
	const type = SIMPLE_TYPES.find(item => item.type in rule)?.type
	if (type === undefined) {
		return undefined
	}
	const value = scalar(rule[type])
	if (value === undefined) {
		return undefined
	}
	if (Object.keys(rule).some(key => key !== type && key !== 'outbound' && key !== 'action')) {
		return undefined
	}
	const action = rule.action
	if (action !== undefined && action !== 'route' && action !== 'reject') {
		return undefined
	}
	let policy: SimplePolicy
	if (action === 'reject') {
		policy = 'reject'
	} else if (rule.outbound === 'direct' || rule.outbound === 'select') {
		policy = rule.outbound
	} else {
		return undefined
	}
	return { type, value, policy }
}

export function writeSimpleRule(rule: SimpleReading): Rule {
	const value = rule.type === 'port' ? Number(rule.value) : rule.value
	const written: Rule = { [rule.type]: [value] }
	if (rule.policy === 'reject') {
		written.action = 'reject'
	} else {
		written.outbound = rule.policy
	}
	return written
}

// A host name or a part of one: letters (also non-Latin), digits, "-" and
// "_" in dot-separated labels of at most 63 characters.
const LABEL = String.raw`[\p{L}\p{N}_](?:[\p{L}\p{N}_-]{0,61}[\p{L}\p{N}_])?`
const HOST_NAME = new RegExp(`^(?:${LABEL}\\.)*${LABEL}$`, 'u')
const KEYWORD = /^[\p{L}\p{N}._-]+$/u
const MAX_HOST_LENGTH = 253

function isHostName(text: string): boolean {
	return text.length <= MAX_HOST_LENGTH && HOST_NAME.test(text)
}

function isIpv4(text: string): boolean {
	const parts = text.split('.')
	return parts.length === 4 && parts.every(part => /^(?:0|[1-9]\d{0,2})$/.test(part) && Number(part) <= 255)
}

function isIpv6(text: string): boolean {
	if (!/^[0-9a-f:.]+$/i.test(text) || !text.includes(':')) {
		return false
	}
	try {
		new URL(`http://[${text}]/`)
		return true
	} catch {
		return false
	}
}

function isCidr(text: string): boolean {
	const [address, prefix, ...rest] = text.split('/')
	if (rest.length > 0 || address === undefined) {
		return false
	}
	const v4 = isIpv4(address)
	if (!v4 && !isIpv6(address)) {
		return false
	}
	if (prefix === undefined) {
		return true
	}
	return /^(?:0|[1-9]\d{0,2})$/.test(prefix) && Number(prefix) <= (v4 ? 32 : 128)
}

function compiles(pattern: string): boolean {
	try {
		new RegExp(pattern, 'u')
		return true
	} catch {
		return false
	}
}

// The trimmed content when it is valid for the type, else undefined: a host
// name for a domain (a suffix may start with a dot), letters, digits, dots,
// "-" and "_" for a keyword, a pattern that compiles, an address or network,
// a program's file name (no path) and a port from 1 to 65535.
export function checkContent(type: SimpleType, content: string): string | undefined {
	const value = content.trim()
	if (value === '') {
		return undefined
	}
	switch (type) {
	case 'port': {
		if (!/^\d+$/.test(value)) {
			return undefined
		}
		const port = Number(value)
		return port >= 1 && port <= 65535 ? String(port) : undefined
	}
	case 'domain':
		return isHostName(value) ? value : undefined
	case 'domain_suffix':
		return isHostName(value.startsWith('.') ? value.slice(1) : value) ? value : undefined
	case 'domain_keyword':
		return value.length <= MAX_HOST_LENGTH && KEYWORD.test(value) ? value : undefined
	case 'domain_regex':
		return compiles(value) ? value : undefined
	case 'ip_cidr':
		return isCidr(value) ? value : undefined
	case 'process_name':
		// eslint-disable-next-line no-control-regex
		return value.length <= 255 && !/[/\u0000-\u001f]/.test(value) ? value : undefined
	}
}

// A rule without a matcher ends the list in practice: whatever follows it
// never matches, so new rules go in front of it.
function isCatchAll(rule: unknown): boolean {
	if (!isObject(rule)) {
		return false
	}
	if (Object.keys(rule).some(key => !['outbound', 'action', 'method', 'no_drop'].includes(key))) {
		return false
	}
	const action = rule.action
	if (action !== undefined && action !== 'route' && action !== 'reject' && action !== 'hijack-dns') {
		return false
	}
	return typeof rule.outbound === 'string' || action === 'reject' || action === 'hijack-dns'
}

export interface RememberedRule {
	id: string
	rule: unknown
	reading: SimpleReading | undefined
	// Written by the user through the dialog, not brought by the subscription.
	user: boolean
}

export interface MergedRules {
	rules: unknown[]
	// The rules of `rules` that are the user's own (those kept of the
	// remembered user rules and the added ones).
	userRules: unknown[]
}

// The route rules after the dialog's edits: unreadable rules stay as they
// were, edited ones are rewritten, removed ones dropped, and added ones go
// before the first kept catch-all rule (or at the end).
export function mergeSimpleRules(remembered: readonly RememberedRule[], edited: readonly SimpleRule[]): MergedRules {
	const byId = new Map(edited.map(rule => [rule.id, rule]))
	const known = new Set(remembered.map(item => item.id))
	const kept: unknown[] = []
	const userRules: unknown[] = []
	for (const item of remembered) {
		if (item.reading === undefined) {
			kept.push(item.rule)
			continue
		}
		const now = byId.get(item.id)
		if (now === undefined) {
			continue
		}
		const same = now.type === item.reading.type && now.value === item.reading.value && now.policy === item.reading.policy
		const rule = same ? item.rule : writeSimpleRule(now)
		kept.push(rule)
		if (item.user) {
			userRules.push(rule)
		}
	}
	const added = edited.filter(rule => !known.has(rule.id)).map(rule => writeSimpleRule(rule))
	userRules.push(...added)
	const at = kept.findIndex(isCatchAll)
	const rules = at < 0 ? [...kept, ...added] : [...kept.slice(0, at), ...added, ...kept.slice(at)]
	return { rules, userRules }
}

// Tells the user's own rules among a profile's rules, by their JSON text
// (the dialog writes them, so the same rule always gives the same text).
export function userRuleMatcher(userRules: readonly unknown[] | undefined): (rule: unknown) => boolean {
	const texts = new Set((userRules ?? []).map(rule => JSON.stringify(rule)))
	return rule => texts.size > 0 && texts.has(JSON.stringify(rule))
}

export function filterSimpleRules(rules: readonly SimpleRule[], filter: string): SimpleRule[] {
	const wanted = filter.trim().toLowerCase()
	if (wanted === '') {
		return [...rules]
	}
	return rules.filter(rule => rule.value.toLowerCase().includes(wanted) || codeOf(rule.type).toLowerCase().includes(wanted))
}
