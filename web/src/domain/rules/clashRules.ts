import { unsupported, unsupportedPart } from '../subscription/errors'
import { textOf } from '../subscription/mapping'

// Clash rule lines → sing-box route rules.

export type RouteRule = Record<string, unknown>
export type PolicyMapper = (policy: string) => string

export const RESOLVE_INBOUND = 'quenmoor-clash-resolve'
export const MAX_LOGICAL_DEPTH = 32
export const MAX_LOGICAL_LENGTH = 65_536
export const MAX_LOGICAL_PARTS = 256

const FIELD_OF: Record<string, string> = {
	'DOMAIN': 'domain',
	'DOMAIN-SUFFIX': 'domain_suffix',
	'DOMAIN-KEYWORD': 'domain_keyword',
	'DOMAIN-REGEX': 'domain_regex',
	'DOMAIN-WILDCARD': 'domain_regex',
	'IP-CIDR': 'ip_cidr',
	'IP-CIDR6': 'ip_cidr',
	'SRC-IP-CIDR': 'source_ip_cidr',
	'SRC-IP-CIDR6': 'source_ip_cidr',
	'IN-USER': 'auth_user',
	'IN-NAME': 'inbound',
	'PROCESS-NAME': 'process_name',
	'PROCESS-PATH': 'process_path',
	'PROCESS-PATH-REGEX': 'process_path_regex',
	'PROCESS-PATH-WILDCARD': 'process_path_regex',
	'DST-PORT': 'port',
	'SRC-PORT': 'source_port',
	'NETWORK': 'network',
	'UID': 'user_id',
	'GEOSITE': 'geosite',
	'GEOIP': 'geoip',
	'SRC-GEOIP': 'source_geoip',
}

export const IP_TYPES = new Set(['IP-CIDR', 'IP-CIDR6', 'GEOIP'])
const LOGICAL = /^(AND|OR|NOT),/
const RULE_FLAGS = new Set(['no-resolve', 'src'])

export function resolveRule(): RouteRule {
	return { action: 'resolve', inbound: [RESOLVE_INBOUND] }
}

function actionFor(policy: string, mapPolicy: PolicyMapper): RouteRule {
	if (policy === 'REJECT') {
		return { action: 'reject' }
	}
	if (policy === 'REJECT-DROP') {
		return { action: 'reject', method: 'drop' }
	}
	return { outbound: mapPolicy(policy) }
}

function portMatcher(field: string, value: string): RouteRule {
	const ports: number[] = []
	const ranges: string[] = []
	for (const piece of value.split('/')) {
		const match = /^(\d+)(?:-(\d+))?$/.exec(piece.trim())
		const low = match ? Number(match[1]) : 0
		const high = match?.[2] !== undefined ? Number(match[2]) : low
		if (!match || low < 1 || high > 65535 || low > high) {
			throw unsupportedPart('subscriptions.refusalPort', { value })
		}
		if (match[2] === undefined) {
			ports.push(low)
		} else {
			ranges.push(`${low}:${high}`)
		}
	}
	const matcher: RouteRule = {}
	if (ports.length > 0) {
		matcher[field] = ports
	}
	if (ranges.length > 0) {
		matcher[`${field}_range`] = ranges
	}
	return matcher
}

function wildcardRegex(value: string): string {
	let out = '^'
	for (const char of value) {
		if (char === '*') {
			out += '.*'
		} else if (char === '?') {
			out += '.'
		} else if (/[.+^${}()|[\]\\/-]/.test(char)) {
			out += `\\${char}`
		} else {
			out += char
		}
	}
	return `${out}$`
}

function matcherValue(type: string, value: string, rule: string): unknown {
	switch (type) {
	case 'IN-USER':
	case 'IN-NAME': {
		const pieces = value.split('/')
		if (pieces.some(piece => piece === '')) {
			throw unsupported(rule)
		}
		return pieces
	}
	case 'UID':
		if (!/^\d+$/.test(value) || Number(value) > 2147483647) {
			throw unsupported(rule)
		}
		return [Number(value)]
	case 'NETWORK': {
		const lower = value.toLowerCase()
		if (lower !== 'tcp' && lower !== 'udp') {
			throw unsupported(rule)
		}
		return [lower]
	}
	case 'DOMAIN-WILDCARD':
		return [`(?i)${wildcardRegex(value)}`]
	case 'PROCESS-PATH-WILDCARD':
		return [wildcardRegex(value)]
	case 'DOMAIN':
	case 'DOMAIN-SUFFIX':
	case 'DOMAIN-KEYWORD':
		return [value.toLowerCase()]
	default:
		return [value]
	}
}

interface ConvertedRule {
	rule: RouteRule
	needsResolve: boolean
}

// One plain (not logical) rule line. `needsResolve` tells whether an IP
// rule without "src" or "no-resolve" was met.
function convertPlain(text: string, mapPolicy: PolicyMapper): ConvertedRule {
	const fields = text.split(',').map(field => field.trim())
	const type = fields[0]
	const flags = new Set<string>()
	while (fields.length > 3 && RULE_FLAGS.has(fields[fields.length - 1])) {
		const flag = fields.pop()!
		if (!IP_TYPES.has(type) || flags.has(flag)) {
			throw unsupported(text)
		}
		flags.add(flag)
	}
	const policy = fields.length > 1 ? fields[fields.length - 1] : ''
	const valueFields = fields.slice(1, -1)
	const value = valueFields.join(',')
	if (policy === '') {
		throw unsupported(text)
	}
	const action = actionFor(policy, mapPolicy)
	if (type === 'MATCH' || type === 'FINAL') {
		if (valueFields.length > 0) {
			throw unsupported(text)
		}
		return { rule: action, needsResolve: false }
	}
	const baseField = FIELD_OF[type]
	if (baseField === undefined || value === '' || (valueFields.length > 1 && !type.endsWith('REGEX'))) {
		throw unsupported(text)
	}
	const field = flags.has('src') ? `source_${baseField}` : baseField
	const matcher = type === 'DST-PORT' || type === 'SRC-PORT'
		? portMatcher(field, value)
		: { [field]: matcherValue(type, value, text) }
	const needsResolve = IP_TYPES.has(type) && !flags.has('src') && !flags.has('no-resolve')
	return { rule: { ...matcher, ...action }, needsResolve }
}

export interface LogicalCondition {
	condition: RouteRule
	needsResolve: boolean
}

// Splits the parenthesised list of a logical rule into its sub-rules.
function splitLogicalParts(list: string, whole: string): string[] {
	const parts: string[] = []
	let depth = 0
	let inClass = false
	let expectPart = true
	let current = ''
	for (let i = 0; i < list.length; i++) {
		const char = list[i]
		if (char === '\\') {
			if (i + 1 >= list.length || depth === 0) {
				throw unsupported(whole)
			}
			if (depth > 0) {
				current += char + list[i + 1]
			}
			i++
			continue
		}
		if (inClass) {
			current += char
			if (char === ']') {
				inClass = false
			}
			continue
		}
		if (depth > 0) {
			if (char === '[') {
				inClass = true
			} else if (char === '(') {
				depth++
			} else if (char === ')') {
				depth--
				if (depth === 0) {
					parts.push(current)
					current = ''
					continue
				}
			}
			current += char
			continue
		}
		if (char === '(' && expectPart) {
			depth = 1
			expectPart = false
		} else if (char === ',' && !expectPart) {
			expectPart = true
		} else if (char !== ' ') {
			throw unsupported(whole)
		}
	}
	if (depth !== 0 || inClass || expectPart || parts.length === 0 || parts.length > MAX_LOGICAL_PARTS) {
		throw unsupported(whole)
	}
	return parts
}

export function parseLogicalRule(text: string, depth: number, noResolve: boolean): LogicalCondition {
	if (depth > MAX_LOGICAL_DEPTH || text.length > MAX_LOGICAL_LENGTH) {
		throw unsupportedPart('subscriptions.refusalLogicalTooComplex')
	}
	const logical = /^(AND|OR|NOT)\s*,?\s*\((.*)\)$/s.exec(text.trim())
	if (logical) {
		const parts = splitLogicalParts(logical[2], text)
		if (logical[1] === 'NOT' && parts.length !== 1) {
			throw unsupported(text)
		}
		const inner = parts.map(part => parseLogicalRule(part, depth + 1, noResolve))
		return {
			condition: {
				type: 'logical',
				mode: logical[1] === 'OR' ? 'or' : 'and',
				rules: inner.map(item => item.condition),
				invert: logical[1] === 'NOT',
			},
			needsResolve: inner.some(item => item.needsResolve),
		}
	}
	const fields = text.split(',').map(field => field.trim())
	const flags: string[] = []
	while (fields.length > 2 && RULE_FLAGS.has(fields[fields.length - 1])) {
		flags.unshift(fields.pop()!)
	}
	const type = fields[0]
	if (['MATCH', 'FINAL', 'AND', 'OR', 'NOT'].includes(type)) {
		throw unsupported(text)
	}
	if (noResolve && IP_TYPES.has(type) && !flags.includes('no-resolve')) {
		flags.push('no-resolve')
	}
	// The condition is read as a rule with a policy of its own; a refusal
	// names it as the document wrote it, without that policy.
	const shaped = [...fields, 'DIRECT', ...flags].join(',')
	let converted: ConvertedRule
	try {
		converted = convertPlain(shaped, () => 'direct')
	} catch (error) {
		throw error instanceof Error && error.message === unsupported(shaped).message ? unsupported(text.trim()) : error
	}
	const { rule, needsResolve } = converted
	const condition = { ...rule }
	delete condition.outbound
	return { condition, needsResolve }
}

const ACTION_KEYS = new Set(['outbound', 'action', 'method'])

// The one matcher field of a rule that is that field's list and a route or
// reject action, else undefined.
function soleListMatcher(rule: RouteRule): string | undefined {
	const matchers = Object.keys(rule).filter(key => !ACTION_KEYS.has(key))
	if (matchers.length !== 1 || !Array.isArray(rule[matchers[0]]) || rule.action === 'resolve') {
		return undefined
	}
	return matchers[0]
}

// Adds `rule` to `previous` when both are one list of the same field with
// the same action: sing-box matches any value of a list, so the two rules
// in a row and the one joined rule route every connection alike.
function joinInto(previous: RouteRule | undefined, rule: RouteRule): boolean {
	const field = soleListMatcher(rule)
	if (previous === undefined || field === undefined || soleListMatcher(previous) !== field) {
		return false
	}
	for (const key of ACTION_KEYS) {
		if (previous[key] !== rule[key]) {
			return false
		}
	}
	(previous[field] as unknown[]).push(...rule[field] as unknown[])
	return true
}

// The entries a list is almost always made of, read without the general
// conversion (which a list of half a million names keeps busy for a
// second): the field, and whether the value is compared in lower case.
const LIST_FIELDS = new Map<string, [string, boolean]>([
	['DOMAIN', ['domain', true]],
	['DOMAIN-SUFFIX', ['domain_suffix', true]],
	['DOMAIN-KEYWORD', ['domain_keyword', true]],
	['IP-CIDR', ['ip_cidr', false]],
	['IP-CIDR6', ['ip_cidr', false]],
])

// The one headless rule that matches any entry of a domain or address
// list (entries as the rule-set expansion writes them: "DOMAIN-SUFFIX,x",
// "IP-CIDR,x"): sing-box matches a rule when any value of any of its
// destination fields matches.
export function listRule(entries: readonly string[]): RouteRule {
	const rule: Record<string, unknown[]> = {}
	for (const entry of entries) {
		const comma = entry.indexOf(',')
		if (comma > 0 && entry.indexOf(',', comma + 1) < 0) {
			const known = LIST_FIELDS.get(entry.slice(0, comma).trim())
			const value = entry.slice(comma + 1).trim()
			if (known && value !== '') {
				(rule[known[0]] ??= []).push(known[1] ? value.toLowerCase() : value)
				continue
			}
		}
		const { rule: converted } = convertPlain(`${entry},DIRECT`, () => 'direct')
		for (const [field, value] of Object.entries(converted)) {
			if (field !== 'outbound') {
				(rule[field] ??= []).push(...value as unknown[])
			}
		}
	}
	return rule
}

// A rule provider that reaches the core as one rule set: its tag, and
// whether it holds addresses (read against the source with "src", and
// resolved first without "no-resolve", as its entries would be).
export interface CarriedRuleSet {
	tag: string
	addresses: boolean
}

// RULE-SET,NAME,POLICY[,flags] of a provider carried as a rule set.
function convertCarried(text: string, carried: CarriedRuleSet, mapPolicy: PolicyMapper): ConvertedRule {
	const [, , policy, ...flags] = text.split(',').map(field => field.trim())
	const rule: RouteRule = { rule_set: [carried.tag] }
	const source = carried.addresses && flags.includes('src')
	if (source) {
		rule.rule_set_ip_cidr_match_source = true
	}
	return {
		rule: { ...rule, ...actionFor(policy, mapPolicy) },
		needsResolve: carried.addresses && !source && !flags.includes('no-resolve'),
	}
}

// Converts a whole rule list; the resolve rule is emitted once, before the
// first IP rule that needs the destination address resolved. Lines that
// `joinable` accepts (those a rule provider brought: a list of thousands of
// domains for one policy) are joined with the joinable line before them
// where the result routes alike, which keeps a large list within the
// profile's size; the subscription's own lines stay one rule each. A
// RULE-SET line of a provider in `carried` becomes a rule on its rule set.
export function convertClashRules(rules: unknown, mapPolicy: PolicyMapper,
	joinable: (line: string) => boolean = () => false,
	carried: ReadonlyMap<string, CarriedRuleSet> = new Map()): RouteRule[] {
	if (!Array.isArray(rules)) {
		throw unsupportedPart('subscriptions.refusalNotList', { option: 'rules' })
	}
	const out: RouteRule[] = []
	let resolveEmitted = false
	let open: RouteRule | undefined
	for (const raw of rules) {
		if (typeof raw !== 'string') {
			throw unsupported(textOf(raw))
		}
		let converted: ConvertedRule
		const ruleSet = raw.startsWith('RULE-SET,') ? carried.get(raw.split(',')[1].trim()) : undefined
		if (ruleSet) {
			converted = convertCarried(raw, ruleSet, mapPolicy)
		} else if (LOGICAL.test(raw)) {
			converted = convertLogical(raw, mapPolicy)
		} else {
			converted = convertPlain(raw, mapPolicy)
		}
		if (converted.needsResolve && !resolveEmitted) {
			out.push(resolveRule())
			resolveEmitted = true
			open = undefined
		}
		if (!joinable(raw)) {
			out.push(converted.rule)
			open = undefined
		} else if (!joinInto(open, converted.rule)) {
			out.push(converted.rule)
			open = converted.rule
		}
	}
	return out
}

function convertLogical(raw: string, mapPolicy: PolicyMapper): ConvertedRule {
	let text = raw.trim()
	let noResolve = false
	if (text.endsWith(',no-resolve')) {
		text = text.slice(0, -',no-resolve'.length)
		noResolve = true
	}
	const comma = text.lastIndexOf(',')
	const policy = text.slice(comma + 1).trim()
	if (policy === '') {
		throw unsupported(raw)
	}
	const { condition, needsResolve } = parseLogicalRule(text.slice(0, comma), 0, noResolve)
	if (needsResolve) {
		throw unsupportedPart('subscriptions.refusalLogicalNeedsNoResolve')
	}
	return { rule: { ...condition, ...actionFor(policy, mapPolicy) }, needsResolve: false }
}
