import type { CustomRuleSet } from '../rules/customRuleSets'
import { applyCustomRuleSets } from '../rules/customRuleSets'
import { mergeRuleSets, RULE_SET_MIRROR_BASE, type RuleSetDefinition } from '../rules/ruleSets'
import { userRuleMatcher } from '../rules/simpleRules'
import { chainEntry, endpointsOf, normalizeProfile, type ProfileNode } from '../subscription/normalize'
import { appPolicyRules, type AppPolicyMap } from './appPolicy'
import { DIRECT_DOMAIN_SUFFIXES } from './directDomains'
import { applyGroupChoices, applyNodeSelection, type Config, nodeTag, primarySelector, validChain } from './selectors'

// The complete core configuration built from the active profile and the
// user's choices, handed to the native side before every start.

export type RouteMode = 'rule' | 'global' | 'direct'
export type ProfileKind = 'external' | 'velmora'

// The connectivity-check page of the automatic group; a build setting.
export const CONNECTIVITY_CHECK_URL: string = import.meta.env.VITE_CONNECTIVITY_CHECK_URL
	?? 'https://www.gstatic.com/generate_204'

export interface BuildInput {
	profileText: string
	profileKind: ProfileKind
	nodes: ProfileNode[]
	selectedNode: string
	chain: string[]
	routeMode: RouteMode
	chinaGeosite: boolean
	adBlock: boolean
	customRuleSets: CustomRuleSet[]
	// The rules of the profile that the user wrote (the rules dialog's), as
	// the subscription record keeps them.
	userRules?: readonly unknown[]
	appPolicies: AppPolicyMap
	proxyPort: number
	allowLan: boolean
	checkUrl?: string
	mirrorBase?: string
	// The member the user chose for selector groups of the profile (group
	// tag to member tag); the node pick, applied after, wins on its path.
	groupChoices?: Readonly<Record<string, string>>
}

export interface BuildResult {
	text: string
	// True when the chain was found invalid and must be cleared in the store.
	chainCleared: boolean
}

function builtinSet(kind: 'geosite' | 'geoip', name: string, base: string): RuleSetDefinition {
	return {
		type: 'remote',
		tag: `${kind}-${name}`,
		format: 'binary',
		url: `${base}/sing-${kind}@rule-set/${kind}-${name}.srs`,
	}
}

// How many rules `builtinRules` puts in front: the ad rule when asked for,
// the private-address rule and one rule for mainland China.
export function builtinRuleCount(adBlock: boolean): number {
	return (adBlock ? 1 : 0) + 2
}

function builtinRules(route: Record<string, unknown>, input: BuildInput, base: string): Record<string, unknown>[] {
	const ads = builtinSet('geosite', 'category-ads-all', base)
	const cnSite = builtinSet('geosite', 'cn', base)
	const cnIp = builtinSet('geoip', 'cn', base)
	const rules: Record<string, unknown>[] = []
	const definitions: RuleSetDefinition[] = []
	if (input.adBlock) {
		rules.push({ rule_set: [ads.tag], action: 'reject' })
		definitions.push(ads)
	}
	rules.push({ ip_is_private: true, outbound: 'direct' })
	if (input.chinaGeosite) {
		rules.push({ rule_set: [cnSite.tag, cnIp.tag], outbound: 'direct' })
		definitions.push(cnSite, cnIp)
	} else {
		rules.push({ domain_suffix: [...DIRECT_DOMAIN_SUFFIXES], outbound: 'direct' })
	}
	return mergeRuleSets(route, rules, definitions)
}

// The built-in routing applies to our own profiles, and to a subscription
// that brings neither rules nor a final outbound of its own.
// The user's own rules do not count as the subscription's: they go in front
// of the built-in routing instead of replacing it.
export function usesBuiltinRules(external: boolean, route: unknown, userRules?: readonly unknown[]): boolean {
	if (!external) {
		return true
	}
	const own = typeof route === 'object' && route !== null ? route as Record<string, unknown> : {}
	const isUser = userRuleMatcher(userRules)
	const hasRules = Array.isArray(own.rules) && own.rules.some(rule => !isUser(rule))
	const hasFinal = typeof own.final === 'string' && own.final !== ''
	return !hasRules && !hasFinal
}

// Chains every hop through the one before (a WireGuard node's endpoint
// dials through a detour as an outbound does; a node carried by a ShadowTLS
// outbound keeps it, and that outbound dials through the hop before);
// answers the exit node id.
export function applyChain(config: Config, chain: string[], external: boolean): string | undefined {
	if (chain.length < 2) {
		return undefined
	}
	const holders = [...config.outbounds, ...endpointsOf(config)]
	const hops = chain.map(id => holders.find(holder => holder.tag === nodeTag(id, external)))
	if (hops.some(hop => hop === undefined)) {
		return undefined
	}
	for (let i = 1; i < hops.length; i++) {
		chainEntry(hops[i]!, config.outbounds).detour = hops[i - 1]!.tag
	}
	return chain[chain.length - 1]
}

export function buildProfileConfig(input: BuildInput): BuildResult {
	const external = input.profileKind === 'external'
	const config: Config = external
		? normalizeProfile(input.profileText).config
		: JSON.parse(input.profileText) as Config
	delete config.experimental
	delete config.services

	let chain = input.chain
	let chainCleared = false
	if (chain.length > 0 && validChain(chain, input.selectedNode).length === 0) {
		chain = []
		chainCleared = true
	}
	const exit = applyChain(config, chain, external)

	config.route = typeof config.route === 'object' && config.route !== null ? config.route : {}
	const route = config.route
	const ownRules = Array.isArray(route.rules) ? route.rules as Record<string, unknown>[] : undefined
	const ownFinal = typeof route.final === 'string' && route.final !== '' ? route.final : undefined
	const builtinApplies = usesBuiltinRules(external, route, input.userRules)

	if (input.routeMode === 'direct') {
		route.final = 'direct'
	} else if (input.routeMode === 'global' || !external || ownFinal === undefined) {
		route.final = 'select'
	}
	const base = input.mirrorBase ?? RULE_SET_MIRROR_BASE
	if (input.routeMode === 'rule') {
		const builtins = builtinApplies ? builtinRules(route, input, base) : []
		// With the built-in routing the profile's rules are all the user's:
		// they come first, so that they can override it.
		const own = external && ownRules ? ownRules : []
		route.rules = builtinApplies ? [...own, ...builtins] : own
	} else {
		route.rules = []
	}

	if (external) {
		applyGroupChoices(config, input.groupChoices ?? {})
	}
	applyNodeSelection(config, exit ?? input.selectedNode, {
		nodes: input.nodes,
		external,
		checkUrl: input.checkUrl ?? CONNECTIVITY_CHECK_URL,
	})

	const primary = primarySelector(config, external)
	applyCustomRuleSets(route, input.customRuleSets, input.routeMode === 'rule', (primary?.tag as string | undefined) ?? 'select',
		new Set(config.outbounds.map(outbound => outbound.tag as string)))

	route.rules = [...appPolicyRules(input.appPolicies), ...route.rules as unknown[]]
	config.inbounds = [{
		type: 'mixed',
		tag: 'mixed-in',
		listen: input.allowLan ? '0.0.0.0' : '127.0.0.1',
		listen_port: input.proxyPort,
	}]
	return { text: JSON.stringify(config), chainCleared }
}
