import { placeholderNodes, type ProfileNode } from '../subscription/normalize'

// Finding nodes through selector outbounds, shared by the builder, the
// node switch and the nodes page.

export const AUTOMATIC_NODE_ID = 'velmora:auto'
export const AUTOMATIC_GROUP_TAG = '__velmora_auto__'

export type Outbound = Record<string, unknown>
export interface Config {
	outbounds: Outbound[]
	route?: Record<string, unknown>
	[key: string]: unknown
}

export interface SelectorStep {
	selector: string
	tag: string
}

export function nodeTag(nodeId: string, external: boolean): string {
	return external ? nodeId : `node-${nodeId.replace(/-/g, '').slice(0, 8)}`
}

function selectorByTag(config: Config, tag: string): Outbound | undefined {
	return config.outbounds.find(outbound => outbound.tag === tag && outbound.type === 'selector')
}

export function primarySelector(config: Config, useRoute: boolean): Outbound | undefined {
	let tag = 'select'
	if (useRoute) {
		const route = config.route ?? {}
		const rules = Array.isArray(route.rules) ? route.rules as Outbound[] : []
		const plain = rules.find(rule => typeof rule.outbound === 'string'
			&& Object.keys(rule).every(key => key === 'outbound' || (key === 'action' && rule.action === 'route')))
		tag = (plain?.outbound as string | undefined) ?? (typeof route.final === 'string' ? route.final : 'select')
	}
	return selectorByTag(config, tag) ?? selectorByTag(config, 'select')
}

function members(selector: Outbound): string[] {
	return Array.isArray(selector.outbounds) ? selector.outbounds as string[] : []
}

function groupByTag(config: Config, tag: string): Outbound | undefined {
	return config.outbounds.find(outbound => outbound.tag === tag && Array.isArray(outbound.outbounds))
}

// Steps innermost selector first. Selectors already known not to reach the
// tag are not walked again. A path through selectors alone sets the node
// itself; where there is none, a path may pass through groups that pick
// their member themselves (url-test, fallback, load-balance, as converters
// put region groups under one select): the selectors then lead to the
// group that holds the node, which is a valid choice in itself.
export function selectorPath(config: Config, tag: string, useRoute: boolean): SelectorStep[] {
	const start = primarySelector(config, useRoute)
	const walkWith = (throughGroups: boolean): SelectorStep[] | undefined => {
		const dead = new Set<string>()
		const inner = (member: string) => throughGroups ? groupByTag(config, member) : selectorByTag(config, member)
		function walk(group: Outbound, path: Set<string>): SelectorStep[] | undefined {
			const name = group.tag as string
			const selector = group.type === 'selector'
			if (members(group).includes(tag)) {
				return selector ? [{ selector: name, tag }] : []
			}
			for (const member of members(group)) {
				const next = inner(member)
				if (!next || path.has(member) || dead.has(member)) {
					continue
				}
				const steps = walk(next, new Set([...path, member]))
				if (steps) {
					return selector ? [...steps, { selector: name, tag: member }] : steps
				}
			}
			dead.add(name)
			return undefined
		}
		return start ? walk(start, new Set([start.tag as string])) : undefined
	}
	const found = walkWith(false) ?? walkWith(true)
	if (!found) {
		throw new Error('subscriptions.selectedNodeMissing')
	}
	return found
}

function hasPath(config: Config, tag: string, useRoute: boolean): boolean {
	try {
		selectorPath(config, tag, useRoute)
		return true
	} catch {
		return false
	}
}

export interface SelectionContext {
	nodes: ProfileNode[]
	external: boolean
	checkUrl: string
}

export function applyNodeSelection(config: Config, nodeId: string, context: SelectionContext): SelectorStep[] {
	const useRoute = context.external
	if (nodeId !== AUTOMATIC_NODE_ID) {
		const steps = selectorPath(config, nodeTag(nodeId, context.external), useRoute)
		for (const step of steps) {
			const selector = selectorByTag(config, step.selector)
			if (selector) {
				selector.default = step.tag
			}
		}
		return steps
	}
	const primary = primarySelector(config, useRoute)
	if (!primary) {
		throw new Error('subscriptions.selectedNodeMissing')
	}
	const memberTags = context.nodes
		.filter(node => node.agentOnline)
		.map(node => nodeTag(node.id, context.external))
		.filter(tag => hasPath(config, tag, useRoute))
	if (memberTags.length === 0) {
		throw new Error('nodes.noneAvailable')
	}
	if (config.outbounds.some(outbound => outbound.tag === AUTOMATIC_GROUP_TAG)) {
		throw new Error('error.subscriptionTagAuto')
	}
	config.outbounds.push({
		type: 'urltest',
		tag: AUTOMATIC_GROUP_TAG,
		outbounds: memberTags,
		url: context.checkUrl,
		interval: '3m',
		tolerance: 50,
		idle_timeout: '30m',
		interrupt_exist_connections: false,
	})
	primary.outbounds = [AUTOMATIC_GROUP_TAG, ...members(primary).filter(member => member !== AUTOMATIC_GROUP_TAG)]
	primary.default = AUTOMATIC_GROUP_TAG
	return [{ selector: primary.tag as string, tag: AUTOMATIC_GROUP_TAG }]
}

// The user's choice of member for selector groups, where the group is
// still a selector that holds that member.
export function applyGroupChoices(config: Config, choices: Readonly<Record<string, string>>): void {
	for (const [group, member] of Object.entries(choices)) {
		const selector = selectorByTag(config, group)
		if (selector && members(selector).includes(member)) {
			selector.default = member
		}
	}
}

export function restoreNodeSelection(config: Config, remembered: string, nodes: ProfileNode[], external = true): string {
	const tagOf = (id: string) => nodeTag(id, external)
	if (remembered === AUTOMATIC_NODE_ID || (remembered !== '' && hasPath(config, tagOf(remembered), external))) {
		return remembered
	}
	const byTag = new Map(nodes.map(node => [tagOf(node.id), node.id]))
	// A node that points at this computer among nodes elsewhere is a list's
	// placeholder: never the one a list starts on.
	const placeholders = new Set(placeholderNodes(nodes).map(node => node.id))
	const visited = new Set<string>()
	let current = primarySelector(config, external)
	while (current && !visited.has(current.tag as string)) {
		visited.add(current.tag as string)
		const next = typeof current.default === 'string' ? current.default : members(current)[0]
		if (next === undefined) {
			break
		}
		const node = byTag.get(next)
		if (node !== undefined) {
			if (placeholders.has(node)) {
				break
			}
			return node
		}
		// A group that picks its member itself stands for its first one.
		current = groupByTag(config, next)
	}
	const reachable = nodes.find(node => !placeholders.has(node.id) && hasPath(config, tagOf(node.id), external))
		?? nodes.find(node => hasPath(config, tagOf(node.id), external))
	return reachable?.id ?? remembered
}

// The node the running core uses: from the primary selector, the member
// each group uses as the core reports it (`selections`, group tag to member
// tag), down to a node or the automatic group. Undefined when the walk ends
// anywhere else (a group the core did not report, a loop, an outbound that
// is no node).
export function nodeInUse(config: Config, selections: Readonly<Record<string, string>>, nodes: ProfileNode[], external: boolean): string | undefined {
	const byTag = new Map(nodes.map(node => [nodeTag(node.id, external), node.id]))
	const visited = new Set<string>()
	let current = primarySelector(config, external)
	while (current && !visited.has(current.tag as string)) {
		visited.add(current.tag as string)
		const next = selections[current.tag as string]
		if (next === undefined) {
			return undefined
		}
		if (next === AUTOMATIC_GROUP_TAG) {
			return AUTOMATIC_NODE_ID
		}
		const node = byTag.get(next)
		if (node !== undefined) {
			return node
		}
		current = selectorByTag(config, next)
	}
	return undefined
}

export function validChain(chain: string[], selected: string): string[] {
	return chain.length >= 2 && chain[chain.length - 1] === selected ? chain : []
}

// Actions after which the core goes on to the next rule.
const PASSING_ACTIONS = new Set(['sniff', 'resolve', 'route-options'])

// The tag the route's catch-all reaches: the first rule without matchers
// that routes, else `final`, else the first outbound (the core's order).
function catchAllTarget(config: Config): string | undefined {
	const route = config.route ?? {}
	const rules = Array.isArray(route.rules) ? route.rules as Outbound[] : []
	for (const rule of rules) {
		if (typeof rule !== 'object' || rule === null || (rule.type ?? 'default') !== 'default'
			|| !Object.keys(rule).every(key => key === 'outbound' || key === 'action' || key === 'type')) {
			continue
		}
		const action = rule.action ?? 'route'
		if (typeof action === 'string' && PASSING_ACTIONS.has(action)) {
			continue
		}
		return action === 'route' && typeof rule.outbound === 'string' ? rule.outbound : undefined
	}
	if (typeof route.final === 'string' && route.final !== '') {
		return route.final
	}
	const first = config.outbounds[0]?.tag
	return typeof first === 'string' ? first : undefined
}

// The group that carries the catch-all traffic when a node pick does not
// change it: the profile's own rules send it to a group that picks its
// member itself (a url-test or fallback group), so the pick, which sets a
// selector, reaches no rule; "direct" when it goes out directly past
// every node (whatever the direct outbound's tag), as the native side names
// it. Undefined when the catch-all reaches a selector, a node or anything else.
export function carrierGroup(config: Config): string | undefined {
	const tag = catchAllTarget(config)
	const outbound = config.outbounds.find(item => item.tag === tag)
	if (outbound?.type === 'direct') {
		return 'direct'
	}
	return outbound && outbound.type !== 'selector' && Array.isArray(outbound.outbounds) ? tag : undefined
}

// The member at the end of `group`'s chain of groups, as `groups` (group
// tag to the member it uses) says; undefined when `group` has none known.
export function groupLeaf(group: string, groups: Readonly<Record<string, string>>): string | undefined {
	const seen = new Set<string>()
	let current = group
	while (Object.hasOwn(groups, current) && !seen.has(current)) {
		seen.add(current)
		current = groups[current]
	}
	return current === group ? undefined : current
}

export interface ProfileGroup {
	tag: string
	selector: boolean
	members: string[]
	// The member a selector starts with (its `default`, else its first).
	initial: string | undefined
}

// The profile's own groups in its order: every outbound with members but
// the client's "select" and automatic group.
export function profileGroups(config: Config): ProfileGroup[] {
	return config.outbounds
		.filter(outbound => Array.isArray(outbound.outbounds) && outbound.tag !== 'select' && outbound.tag !== AUTOMATIC_GROUP_TAG
			&& typeof outbound.tag === 'string')
		.map(outbound => {
			const list = members(outbound)
			const selector = outbound.type === 'selector'
			const initial = selector ? (typeof outbound.default === 'string' && list.includes(outbound.default) ? outbound.default : list[0]) : undefined
			return { tag: outbound.tag as string, selector, members: list, initial }
		})
}

// The member each selector on the pick's way will start with at the next
// connect, as the built profile sets it: the route the routing mode leaves
// (the profile's own catch-all in Rule routing, the client's "select" in
// Global and Direct) walked to the picked node, or the automatic group in
// the primary selector. Before a connect the nodes page shows these, not
// the defaults the subscription wrote, which the pick overrides. Empty when
// no selector leads to the pick.
export function upcomingMembers(config: Config, nodeId: string, rulesRoute: boolean): Record<string, string> {
	const own = typeof config.route === 'object' && config.route !== null ? config.route : {}
	const ownFinal = typeof own.final === 'string' && own.final !== '' ? own.final : undefined
	const route = rulesRoute ? { ...own, final: ownFinal ?? 'select' } : { final: 'select', rules: [] }
	const shaped: Config = { ...config, route }
	if (nodeId === AUTOMATIC_NODE_ID) {
		const primary = primarySelector(shaped, true)
		return primary ? { [primary.tag as string]: AUTOMATIC_GROUP_TAG } : {}
	}
	try {
		return Object.fromEntries(selectorPath(shaped, nodeId, true).map(step => [step.selector, step.tag]))
	} catch {
		return {}
	}
}
