import { matcherUnsupported } from '../subscription/errors'

// Rule-set definitions: the de-duplicating merge, and the replacement of
// legacy geosite and GeoIP matchers by remote rule sets.

export type RuleSetDefinition = Record<string, unknown> & { tag: string }
export type Rule = Record<string, unknown>

// Where the sing-box rule-set mirror lives; a build setting.
export const RULE_SET_MIRROR_BASE: string = import.meta.env.VITE_RULE_SET_MIRROR_BASE
	?? 'https://cdn.jsdelivr.net/gh/SagerNet'

// The tag under which `definition` is in `list`: an entry equal to it but
// for the tag is reused, else it is appended under the first free tag among
// tag, tag-1, tag-2, ...
export function mergeRuleSet(list: RuleSetDefinition[], definition: RuleSetDefinition): string {
	const wanted = JSON.stringify(definition)
	for (const entry of list) {
		if (JSON.stringify({ ...entry, tag: definition.tag }) === wanted) {
			return entry.tag
		}
	}
	const taken = new Set(list.map(entry => entry.tag))
	let tag = definition.tag
	for (let n = 1; taken.has(tag); n++) {
		tag = `${definition.tag}-${n}`
	}
	list.push({ ...definition, tag })
	return tag
}

// Merges `definitions` into route.rule_set and rewrites the rule_set names
// of `rules` to the tags they got.
export function mergeRuleSets(route: Record<string, unknown>, rules: Rule[], definitions: RuleSetDefinition[]): Rule[] {
	const list = Array.isArray(route.rule_set) ? [...route.rule_set as RuleSetDefinition[]] : []
	const renamed = new Map<string, string>()
	for (const definition of definitions) {
		renamed.set(definition.tag, mergeRuleSet(list, definition))
	}
	if (list.length > 0) {
		route.rule_set = list
	}
	const rename = (name: unknown) => typeof name === 'string' ? renamed.get(name) ?? name : name
	return rules.map(rule => {
		if (rule.rule_set === undefined) {
			return rule
		}
		const ruleSet = Array.isArray(rule.rule_set) ? rule.rule_set.map(rename) : rename(rule.rule_set)
		return { ...rule, rule_set: ruleSet }
	})
}

const GEO_KEYS = ['geosite', 'geoip', 'source_geoip'] as const
// A leading "!" inverts; one inside a name belongs to it (geolocation-!cn).
const GEO_NAME = /^!?[A-Za-z0-9@._-][A-Za-z0-9@._!-]*$/
const ACTION_FIELDS = ['outbound', 'server', 'action', 'method', 'no_drop', 'invert', 'disable_cache', 'rewrite_ttl', 'client_subnet']
// sing-box ORs the matchers of one group inside a rule and ANDs the groups:
// (domain || domain_suffix || ... || geosite || geoip || ip_cidr ||
// ip_is_private || rule_set) && (source_geoip || source_ip_cidr ||
// source_ip_is_private) && every other field. A geo matcher turned into a
// part of its own must join its group's OR, never the AND.
const DESTINATION_FIELDS = ['domain', 'domain_suffix', 'domain_keyword', 'domain_regex', 'ip_cidr', 'ip_is_private']
const SOURCE_FIELDS = ['source_ip_cidr', 'source_ip_is_private']
const RULE_SET_FIELDS = ['rule_set', 'rule_set_ip_cidr_match_source', 'rule_set_ipcidr_match_source', 'rule_set_ip_cidr_accept_empty']

export function geoRuleSetDefinition(kind: 'geosite' | 'geoip', name: string): RuleSetDefinition {
	return {
		type: 'remote',
		tag: `quenmoor-import-${kind}-${name}`,
		format: 'binary',
		url: `${RULE_SET_MIRROR_BASE}/sing-${kind}@rule-set/${kind}-${name}.srs`,
	}
}

function geoParts(key: typeof GEO_KEYS[number], value: unknown, ruleSets: RuleSetDefinition[]): Rule[] {
	const values = Array.isArray(value) ? value : [value]
	if (values.length === 0) {
		throw matcherUnsupported(`${key}=[]`)
	}
	return values.map(item => {
		if (typeof item !== 'string' || !GEO_NAME.test(item)) {
			throw matcherUnsupported(`${key}=${JSON.stringify(value)}`)
		}
		const inverted = item.startsWith('!')
		const name = (inverted ? item.slice(1) : item).toLowerCase()
		let part: Rule
		if (key !== 'geosite' && name === 'private') {
			part = { [key === 'geoip' ? 'ip_is_private' : 'source_ip_is_private']: true }
		} else {
			const tag = mergeRuleSet(ruleSets, geoRuleSetDefinition(key === 'geosite' ? 'geosite' : 'geoip', name))
			part = { rule_set: [tag] }
			if (key === 'source_geoip') {
				part.rule_set_ip_cidr_match_source = true
			}
		}
		if (inverted) {
			part.invert = true
		}
		return part
	})
}

// Moves `fields` present in `rest` into one part of their own.
function takeFields(rest: Rule, fields: readonly string[]): Rule | undefined {
	const part: Rule = {}
	for (const field of fields) {
		if (field in rest) {
			part[field] = rest[field]
			delete rest[field]
		}
	}
	return Object.keys(part).length > 0 ? part : undefined
}

function anyOf(parts: Rule[]): Rule | undefined {
	if (parts.length <= 1) {
		return parts[0]
	}
	return { type: 'logical', mode: 'or', rules: parts }
}

function convertGeoRule(rule: Rule, ruleSets: RuleSetDefinition[]): Rule {
	let current = rule
	if (rule.type === 'logical' && Array.isArray(rule.rules)) {
		current = { ...rule, rules: (rule.rules as Rule[]).map(inner => convertGeoRule(inner, ruleSets)) }
	}
	if (!GEO_KEYS.some(key => key in current)) {
		return current
	}
	const rest: Rule = { ...current }
	const action = takeFields(rest, ACTION_FIELDS) ?? {}
	const geo = new Map<string, Rule[]>()
	for (const key of GEO_KEYS) {
		if (key in rest) {
			geo.set(key, geoParts(key, rest[key], ruleSets))
			delete rest[key]
		}
	}
	// A rule set read against source addresses belongs with them.
	const ruleSetIsSource = rest.rule_set_ip_cidr_match_source === true || rest.rule_set_ipcidr_match_source === true
	const ruleSet = takeFields(rest, RULE_SET_FIELDS)
	const destination = [takeFields(rest, DESTINATION_FIELDS), ruleSetIsSource ? undefined : ruleSet,
		...geo.get('geosite') ?? [], ...geo.get('geoip') ?? []]
	const source = [takeFields(rest, SOURCE_FIELDS), ruleSetIsSource ? ruleSet : undefined, ...geo.get('source_geoip') ?? []]
	const parts: Rule[] = []
	if (Object.keys(rest).length > 0) {
		parts.push(rest)
	}
	for (const group of [destination, source]) {
		const joined = anyOf(group.filter((part): part is Rule => part !== undefined))
		if (joined) {
			parts.push(joined)
		}
	}
	if (parts.length === 1 && !(parts[0].invert === true && action.invert === true)) {
		return { ...parts[0], ...action }
	}
	return { type: 'logical', mode: 'and', rules: parts, ...action }
}

// Replaces geosite, geoip and source_geoip matchers of route.rules and
// dns.rules by rule sets; route.rule_set is written only when not empty.
export function importGeoRuleSets(config: Record<string, unknown>): void {
	const route = typeof config.route === 'object' && config.route !== null ? config.route as Record<string, unknown> : undefined
	const dns = typeof config.dns === 'object' && config.dns !== null ? config.dns as Record<string, unknown> : undefined
	const ruleSets: RuleSetDefinition[] = Array.isArray(route?.rule_set) ? [...route.rule_set as RuleSetDefinition[]] : []
	const before = ruleSets.length
	for (const holder of [route, dns]) {
		if (holder && Array.isArray(holder.rules)) {
			holder.rules = (holder.rules as Rule[]).map(rule =>
				typeof rule === 'object' && rule !== null ? convertGeoRule(rule, ruleSets) : rule)
		}
	}
	if (ruleSets.length > before) {
		const target = route ?? (config.route = {}) as Record<string, unknown>
		target.rule_set = ruleSets
	}
}
