import type { ProfileNode } from '../subscription/normalize'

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

// Steps innermost selector first. Selectors already known not to reach the
// tag are not walked again.
export function selectorPath(config: Config, tag: string, useRoute: boolean): SelectorStep[] {
	const start = primarySelector(config, useRoute)
	const dead = new Set<string>()
	function walk(selector: Outbound, path: Set<string>): SelectorStep[] | undefined {
		const name = selector.tag as string
		if (members(selector).includes(tag)) {
			return [{ selector: name, tag }]
		}
		for (const member of members(selector)) {
			const inner = selectorByTag(config, member)
			if (!inner || path.has(member) || dead.has(member)) {
				continue
			}
			const steps = walk(inner, new Set([...path, member]))
			if (steps) {
				return [...steps, { selector: name, tag: member }]
			}
		}
		dead.add(name)
		return undefined
	}
	const found = start ? walk(start, new Set([start.tag as string])) : undefined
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

export function restoreNodeSelection(config: Config, remembered: string, nodes: ProfileNode[], external = true): string {
	const tagOf = (id: string) => nodeTag(id, external)
	if (remembered === AUTOMATIC_NODE_ID || (remembered !== '' && hasPath(config, tagOf(remembered), external))) {
		return remembered
	}
	const byTag = new Map(nodes.map(node => [tagOf(node.id), node.id]))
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
			return node
		}
		current = selectorByTag(config, next)
	}
	const reachable = nodes.find(node => hasPath(config, tagOf(node.id), external))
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
