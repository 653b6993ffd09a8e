import { appPolicyRules } from '../config/appPolicy'
import { builtinRuleCount, type RouteMode, usesBuiltinRules } from '../config/builder'
import { type Config, primarySelector } from '../config/selectors'
import type { Matcher } from '../matcher'
import { applyCustomRuleSets, type CustomRuleSet } from './customRuleSets'
import { userRuleMatcher } from './simpleRules'

// The route rules the core would get now, as the rules view lists them:
// one group per rule with where it comes from, then one row per value,
// produced page by page so that a profile with tens of thousands of values
// stays quick to page through and search.

export type RuleSource = 'application' | 'user' | 'builtin' | 'subscription' | 'fallback'

export const RULE_SOURCES: readonly RuleSource[] = ['user', 'application', 'builtin', 'subscription', 'fallback']

export const SOURCE_LABELS: Readonly<Record<RuleSource, string>> = {
	user: 'customRules.title',
	application: 'rules.application',
	builtin: 'rules.builtin',
	subscription: 'rules.subscription',
	fallback: 'rules.fallback',
}

export interface RuleGroup {
	order: number
	kind: string
	values: string[]
	target: string
	source: RuleSource
}

export interface RuleRow {
	id: string
	order: number
	kind: string
	value: string
	target: string
	source: RuleSource
}

const MATCHER_CODES: Readonly<Record<string, string>> = {
	domain: 'DOMAIN',
	domain_suffix: 'DOMAIN-SUFFIX',
	domain_keyword: 'DOMAIN-KEYWORD',
	domain_regex: 'DOMAIN-REGEX',
	ip_cidr: 'IP-CIDR',
	source_ip_cidr: 'SRC-IP-CIDR',
	ip_is_private: 'IP-PRIVATE',
	source_ip_is_private: 'SRC-IP-PRIVATE',
	process_name: 'PROCESS-NAME',
	process_path: 'PROCESS-PATH',
	process_path_regex: 'PROCESS-REGEX',
	port: 'PORT',
	port_range: 'PORT-RANGE',
	source_port: 'SRC-PORT',
	network: 'NETWORK',
	protocol: 'PROTOCOL',
	inbound: 'INBOUND',
}

// The inbounds the builder puts on its own rules so that they never match
// real traffic by accident; they are noise in the listing.
const APP_POLICY_INBOUND = /^quenmoor-app-(?:block|proxy|direct)$/
const CLASH_RESOLVE_INBOUND = 'quenmoor-clash-resolve'
// The pattern that keeps an application-policy rule valid without entries.
const EMPTY_PATTERN = '^$'

export interface ListingCounts {
	// Rules of the application policies, always in front.
	application: number
	// Rules the user rule sets added, right after them.
	user: number
	// The user's own profile rules in front of the built-in routing (0 when
	// it does not apply).
	ownUser?: number
	// The built-in routing's rules after those (0 when it does not apply).
	builtin: number
	// Tags of the rule sets the user rule sets added or replaced.
	userTags: ReadonlySet<string>
	// Whether a rule is one the user wrote into the profile.
	isUserRule?: (rule: unknown) => boolean
}

type Rule = Record<string, unknown>

function isRecord(value: unknown): value is Rule {
	return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function isSingleText(value: unknown, accept: (text: string) => boolean): boolean {
	return Array.isArray(value) && value.length === 1 && typeof value[0] === 'string' && accept(value[0])
}

function namesUserTag(rule: Rule, tags: ReadonlySet<string>): boolean {
	const sets = rule.rule_set
	if (typeof sets === 'string' && tags.has(sets)) {
		return true
	}
	if (Array.isArray(sets) && sets.some(tag => typeof tag === 'string' && tags.has(tag))) {
		return true
	}
	return Array.isArray(rule.rules) && rule.rules.some(inner => isRecord(inner) && namesUserTag(inner, tags))
}

function valueText(value: unknown): string {
	return typeof value === 'string' ? value : JSON.stringify(value)
}

function kindAndValues(rule: Rule): { kind: string, values: string[] } {
	const fields = Object.keys(rule).filter(key => key !== 'outbound' && key !== 'action')
	const only = fields.length === 1 ? fields[0]! : undefined
	const code = only !== undefined ? MATCHER_CODES[only] : undefined
	if (only !== undefined && code !== undefined) {
		const value = rule[only]
		return { kind: code, values: (Array.isArray(value) ? value : [value]).map(valueText) }
	}
	// A rule left without any matcher (the resolve step of Clash profiles,
	// once its inbound is taken off) applies to every connection: an empty
	// "LOGICAL {}" would tell the reader nothing.
	if (fields.length === 0) {
		return { kind: 'MATCH', values: ['*'] }
	}
	const matchers = Object.fromEntries(fields.map(key => [key, rule[key]]))
	return { kind: 'LOGICAL', values: [JSON.stringify(matchers)] }
}

function targetOf(rule: Rule): string {
	if (typeof rule.outbound === 'string') {
		return rule.outbound
	}
	return typeof rule.action === 'string' ? rule.action : 'route'
}

// The groups of a built configuration (parsed JSON), in rule order, the
// fallback last.
export function listRuleGroups(config: unknown, counts: ListingCounts): RuleGroup[] {
	const route = isRecord(config) && isRecord(config.route) ? config.route : {}
	const rules: unknown[] = Array.isArray(route.rules) ? route.rules : []
	const groups: RuleGroup[] = []
	const { application, user, builtin, userTags } = counts
	const ownUser = counts.ownUser ?? 0
	const isUserRule = counts.isUserRule ?? (() => false)
	rules.forEach((entry, position) => {
		if (!isRecord(entry)) {
			return
		}
		let rule = entry
		if (isSingleText(rule.inbound, text => APP_POLICY_INBOUND.test(text))) {
			const { inbound: _, ...rest } = rule
			const patterns = Array.isArray(rest.process_path_regex)
				? rest.process_path_regex.filter(pattern => pattern !== EMPTY_PATTERN)
				: []
			if (patterns.length === 0) {
				return
			}
			rule = { ...rest, process_path_regex: patterns }
		} else if (rule.action === 'resolve' && isSingleText(rule.inbound, text => text === CLASH_RESOLVE_INBOUND)) {
			const { inbound: _, ...rest } = rule
			rule = rest
		}
		let source: RuleSource
		if (position < application) {
			source = 'application'
		} else if (position < application + user || namesUserTag(rule, userTags) || isUserRule(entry)) {
			source = 'user'
		} else if (position < application + user + ownUser + builtin) {
			source = 'builtin'
		} else {
			source = 'subscription'
		}
		groups.push({ order: position + 1, ...kindAndValues(rule), target: targetOf(rule), source })
	})
	groups.push({
		order: rules.length + 1,
		kind: 'FINAL',
		values: ['*'],
		target: typeof route.final === 'string' ? route.final : 'select',
		source: 'fallback',
	})
	return groups
}

export interface ListingInput {
	profileText: string
	external: boolean
	routeMode: RouteMode
	adBlock: boolean
	customRuleSets: CustomRuleSet[]
	// The profile's rules the user wrote (the subscription record's).
	userRules?: readonly unknown[]
	// The configuration as the core would get it, and the same without the
	// user rule sets; either may throw.
	build: (customRuleSets?: CustomRuleSet[]) => string
}

export interface Listing {
	groups: RuleGroup[]
	// A message (key) when the configuration could not be built.
	error: string
	// Whether the built-in routing and its two switches apply.
	builtin: boolean
}

function ownRoute(profileText: string): unknown {
	try {
		const parsed = JSON.parse(profileText) as unknown
		return isRecord(parsed) ? parsed.route : undefined
	} catch {
		return undefined
	}
}

function failureMessage(failure: unknown): string {
	if (failure instanceof Error) {
		return failure.message
	}
	return typeof failure === 'string' ? failure : 'rules.invalidConfig'
}

// Builds the configuration twice: the full one is listed, the one without
// user rule sets tells how many rules in front came from those sets.
export function ruleListing(input: ListingInput): Listing {
	if (input.profileText === '') {
		return { groups: [], error: '', builtin: false }
	}
	const own = ownRoute(input.profileText)
	const builtin = usesBuiltinRules(input.external, own, input.userRules)
	try {
		const full = JSON.parse(input.build()) as unknown
		const base = JSON.parse(input.build([])) as Config
		const route: Record<string, unknown> = isRecord(base.route) ? base.route : {}
		const primary = primarySelector(base, input.external)
		const outboundTags = new Set((Array.isArray(base.outbounds) ? base.outbounds : []).map(outbound => outbound.tag as string))
		const ruleMode = input.routeMode === 'rule'
		const applied = applyCustomRuleSets(route, input.customRuleSets, ruleMode,
			(primary?.tag as string | undefined) ?? 'select', outboundTags)
		const ownRules = input.external && isRecord(own) && Array.isArray(own.rules) ? own.rules : []
		const groups = listRuleGroups(full, {
			application: appPolicyRules({}).length,
			user: applied.count,
			ownUser: ruleMode && builtin ? ownRules.length : 0,
			builtin: ruleMode && builtin ? builtinRuleCount(input.adBlock) : 0,
			userTags: new Set(applied.tags),
			isUserRule: userRuleMatcher(input.userRules),
		})
		return { groups, error: '', builtin }
	} catch (failure) {
		return { groups: [], error: failureMessage(failure), builtin }
	}
}

export interface TargetNames {
	// The selected node's name as shown elsewhere; may be empty.
	selectedNodeName: string
	// Outbound tag → display name.
	nodeNames: Readonly<Record<string, string>>
	translate: (key: string) => string
}

export function targetName(target: string, names: TargetNames): string {
	if (target === 'select') {
		return names.selectedNodeName || names.translate('connections.selector')
	}
	if (target === 'reject') {
		return names.translate('connections.blockShort')
	}
	return names.nodeNames[target] ?? target
}

export const RULES_PAGE_SIZE = 100

export interface RulePageQuery {
	source: RuleSource | 'all'
	matcher: Matcher
	// Whether the matcher filters at all (an empty query keeps every row).
	searching: boolean
	// 1-based; clamped into the pages there are.
	page: number
	targetName: (target: string) => string
	sourceLabel: (source: RuleSource) => string
}

export interface RulePage {
	rows: RuleRow[]
	total: number
	pages: number
	page: number
}

function* rowsOf(groups: readonly RuleGroup[], source: RuleSource | 'all'): Generator<RuleRow> {
	for (const group of groups) {
		if (source !== 'all' && group.source !== source) {
			continue
		}
		for (let index = 0; index < group.values.length; index++) {
			yield {
				id: `${group.order}:${index}`,
				order: group.order,
				kind: group.kind,
				value: group.values[index]!,
				target: group.target,
				source: group.source,
			}
		}
	}
}

// One page of rows. Without a search only the rows of the page are made;
// with one, every row is tested (the total needs them all) but only the
// page's rows are kept.
export function rulePage(groups: readonly RuleGroup[], query: RulePageQuery): RulePage {
	if (!query.searching) {
		let total = 0
		for (const group of groups) {
			if (query.source === 'all' || group.source === query.source) {
				total += group.values.length
			}
		}
		const pages = Math.max(1, Math.ceil(total / RULES_PAGE_SIZE))
		const page = Math.min(Math.max(1, Math.floor(query.page)), pages)
		const first = (page - 1) * RULES_PAGE_SIZE
		const rows: RuleRow[] = []
		let index = 0
		for (const group of groups) {
			if (query.source !== 'all' && group.source !== query.source) {
				continue
			}
			if (index + group.values.length <= first) {
				index += group.values.length
				continue
			}
			for (const row of rowsOf([group], 'all')) {
				if (index >= first && rows.length < RULES_PAGE_SIZE) {
					rows.push(row)
				}
				index++
			}
			if (rows.length >= RULES_PAGE_SIZE) {
				break
			}
		}
		return { rows, total, pages, page }
	}
	const matching: RuleRow[] = []
	let total = 0
	const wanted = Math.max(1, Math.floor(query.page))
	for (const row of rowsOf(groups, query.source)) {
		const text = `${row.kind} ${row.value} ${row.target} ${query.targetName(row.target)} ${query.sourceLabel(row.source)}`
		if (!query.matcher.test(text)) {
			continue
		}
		if (total >= (wanted - 1) * RULES_PAGE_SIZE && total < wanted * RULES_PAGE_SIZE) {
			matching.push(row)
		}
		total++
	}
	const pages = Math.max(1, Math.ceil(total / RULES_PAGE_SIZE))
	if (wanted <= pages) {
		return { rows: matching, total, pages, page: wanted }
	}
	// The wanted page is past the end: show the last one instead.
	return rulePage(groups, { ...query, page: pages })
}
