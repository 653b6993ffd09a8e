import { isMapping } from './mapping'
import { isNodeOutbound } from './normalize'

// The node list of one stored profile as its editor shows it, and the
// configuration that results from keeping some nodes and adding others.

export interface NodeRow {
	tag: string
	type: string
}

type Outbound = Record<string, unknown>

function outboundsOf(raw: string): Outbound[] | undefined {
	let parsed: unknown
	try {
		parsed = JSON.parse(raw)
	} catch {
		return undefined
	}
	if (!isMapping(parsed) || !Array.isArray(parsed.outbounds)) {
		return undefined
	}
	return parsed.outbounds.filter(isMapping)
}

// The node outbounds of a profile configuration, in stored order; a text
// that is not a configuration gives no rows and the error to show.
export function nodeRows(raw: string): { rows: NodeRow[], error: string } {
	const outbounds = outboundsOf(raw)
	if (!outbounds) {
		return { rows: [], error: 'error.subscriptionNotSingBox' }
	}
	const rows = outbounds.filter(isNodeOutbound).map(outbound => ({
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

// The node outbounds of a converted paste, in order.
export function addedNodes(raw: string): Outbound[] {
	return (outboundsOf(raw) ?? []).filter(isNodeOutbound)
}

// Keeps the node outbounds whose tags are in `kept` (in stored order), then
// the added nodes, then every outbound that is not a node. Groups lose the
// members that were deleted (a selector naming a missing outbound makes the
// whole configuration invalid), and the added nodes join the "select"
// selector so that they can be chosen at all.
export function replaceNodes(config: Record<string, unknown>, kept: readonly string[], added: readonly Outbound[]): Record<string, unknown> {
	const stored = Array.isArray(config.outbounds) ? config.outbounds.filter(isMapping) : []
	const keep = new Set(kept)
	const removed = new Set(stored.filter(outbound => isNodeOutbound(outbound) && !keep.has(String(outbound.tag)))
		.map(outbound => String(outbound.tag)))
	const addedTags = added.map(outbound => String(outbound.tag))
	const nodes = stored.filter(outbound => isNodeOutbound(outbound) && keep.has(String(outbound.tag)))
	const others = stored.filter(outbound => !isNodeOutbound(outbound)).map(outbound => {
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
	return { ...config, outbounds: [...nodes, ...added.map(outbound => ({ ...outbound })), ...others] }
}
