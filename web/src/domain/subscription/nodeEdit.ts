import { isObject } from '../isObject'
import { chainEntry, isNodeEndpoint, nodeOutbounds } from './normalize'

// The node list of one stored profile as its editor shows it, and the
// configuration that results from keeping some nodes and adding others.
// WireGuard nodes are endpoints; they are listed and kept the same way.

export interface NodeRow {
	tag: string
	type: string
}

type Outbound = Record<string, unknown>

function parsedConfig(raw: string): Record<string, unknown> | undefined {
	let parsed: unknown
	try {
		parsed = JSON.parse(raw)
	} catch {
		return undefined
	}
	return isObject(parsed) && Array.isArray(parsed.outbounds) ? parsed : undefined
}

function mappings(list: unknown): Outbound[] {
	return Array.isArray(list) ? list.filter(isObject) : []
}

// The nodes of a configuration, outbounds then endpoints, in stored order.
function nodesOf(config: Record<string, unknown>): Outbound[] {
	return [...nodeOutbounds(mappings(config.outbounds)), ...mappings(config.endpoints).filter(isNodeEndpoint)]
}

// The node outbounds (and endpoints) of a profile configuration, in stored
// order; a text that is not a configuration gives no rows and the error to
// show.
export function nodeRows(raw: string): { rows: NodeRow[], error: string } {
	const config = parsedConfig(raw)
	if (!config) {
		return { rows: [], error: 'error.subscriptionNotSingBox' }
	}
	const rows = nodesOf(config).map(outbound => ({
		tag: String(outbound.tag ?? ''),
		type: typeof outbound.type === 'string' ? outbound.type : '',
	}))
	return { rows, error: '' }
}

// Rows whose lower-cased tag holds the trimmed, lower-cased filter.
export function filterNodeRows(rows: readonly NodeRow[], filter: string): NodeRow[] {
	const query = filter.trim().toLowerCase()
	return query === '' ? [...rows] : rows.filter(row => row.tag.toLowerCase().includes(query))
}

// The nodes of a converted paste, in order, each followed by the ShadowTLS
// outbound that carries it when it has one: without it the node would name
// a detour that is not there.
export function addedNodes(raw: string): Outbound[] {
	const config = parsedConfig(raw)
	if (!config) {
		return []
	}
	const outbounds = mappings(config.outbounds)
	return nodesOf(config).flatMap(node => {
		const entry = chainEntry(node, outbounds)
		return entry === node ? [node] : [node, entry]
	})
}

// Keeps the nodes whose tags are in `kept` (in stored order), then the
// added nodes, then every outbound and endpoint that is not a node. Groups
// lose the members that were deleted (a selector naming a missing outbound
// makes the whole configuration invalid), and the added nodes join the
// "select" selector so that they can be chosen at all.
export function replaceNodes(config: Record<string, unknown>, kept: readonly string[], added: readonly Outbound[]): Record<string, unknown> {
	const stored = mappings(config.outbounds)
	const storedEndpoints = mappings(config.endpoints)
	const keep = new Set(kept)
	const removed = new Set(nodesOf(config).filter(node => !keep.has(String(node.tag))).map(node => String(node.tag)))
	const addedTags = [...nodeOutbounds(added), ...added.filter(isNodeEndpoint)].map(node => String(node.tag))
	const storedNodes = new Set(nodeOutbounds(stored))
	const nodes = stored.filter(outbound => storedNodes.has(outbound) && keep.has(String(outbound.tag)))
	const others = stored.filter(outbound => !storedNodes.has(outbound)).map(outbound => {
		const copy = { ...outbound }
		if (Array.isArray(copy.outbounds)) {
			const members = copy.outbounds.filter(member => !removed.has(member as string))
			copy.outbounds = copy.tag === 'select' && copy.type === 'selector'
				? [...members, ...addedTags.filter(tag => !members.includes(tag))]
				: members
		}
		if (typeof copy.default === 'string' && removed.has(copy.default)) {
			delete copy.default
		}
		return copy
	})
	const addedOutbounds = added.filter((node): boolean => !isNodeEndpoint(node)).map(outbound => ({ ...outbound }))
	const addedEndpoints = added.filter(node => isNodeEndpoint(node)).map(endpoint => ({ ...endpoint }))
	const result: Record<string, unknown> = { ...config, outbounds: [...nodes, ...addedOutbounds, ...others] }
	const endpoints = [...storedEndpoints.filter(endpoint => !removed.has(String(endpoint.tag))), ...addedEndpoints]
	if (Array.isArray(config.endpoints) || endpoints.length > 0) {
		result.endpoints = endpoints
	}
	return result
}
