// The subscription's own route rules in the simple form the rules dialog
// edits: one matcher field with one value and one of three policies. Rules
// that do not fit the form are kept untouched and in place when saving.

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

function isObject(value: unknown): value is Rule {
	return typeof value === 'object' && value !== null && !Array.isArray(value)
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

// The trimmed content when it is valid for the type, else undefined.
export function checkContent(type: SimpleType, content: string): string | undefined {
	const value = content.trim()
	if (value === '') {
		return undefined
	}
	if (type === 'port') {
		if (!/^\d+$/.test(value)) {
			return undefined
		}
		const port = Number(value)
		return port >= 1 && port <= 65535 ? String(port) : undefined
	}
	return value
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
}

// The route rules after the dialog's edits: unreadable rules stay as they
// were, edited ones are rewritten, removed ones dropped, and added ones go
// before the first kept catch-all rule (or at the end).
export function mergeSimpleRules(remembered: readonly RememberedRule[], edited: readonly SimpleRule[]): unknown[] {
	const byId = new Map(edited.map(rule => [rule.id, rule]))
	const known = new Set(remembered.map(item => item.id))
	const kept: unknown[] = []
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
		kept.push(same ? item.rule : writeSimpleRule(now))
	}
	const added = edited.filter(rule => !known.has(rule.id)).map(rule => writeSimpleRule(rule))
	const at = kept.findIndex(isCatchAll)
	if (at < 0) {
		return [...kept, ...added]
	}
	return [...kept.slice(0, at), ...added, ...kept.slice(at)]
}

export function filterSimpleRules(rules: readonly SimpleRule[], filter: string): SimpleRule[] {
	const wanted = filter.trim().toLowerCase()
	if (wanted === '') {
		return [...rules]
	}
	return rules.filter(rule => rule.value.toLowerCase().includes(wanted) || codeOf(rule.type).toLowerCase().includes(wanted))
}
