import type { Message } from '@/domain/i18n/message'
import type { ProfileNode } from '@/domain/subscription/normalize'

// How the nodes page grades and labels measured delays, orders the list and
// matches a search. Everything here is a function of its inputs so the store
// and the page share one reading.

export type Tone = 'good' | 'fair' | 'bad'
export type LatencyTone = Tone | 'idle'
export type ProbeState = 'queued' | 'testing' | 'success' | 'failed'

export const MAX_PROBE_WORKERS = 64

export function delayTone(ms: number): Tone {
	return ms <= 100 ? 'good' : ms <= 300 ? 'fair' : 'bad'
}

export function delayText(ms: number): string {
	return `${ms} ms`
}

// What the tone and the label of one node depend on.
export interface NodeLatencyView {
	node: ProfileNode | undefined
	state: ProbeState | undefined
	latency: number | undefined
}

export function nodeLatencyTone({ node, state, latency }: NodeLatencyView): LatencyTone {
	if (!node || !node.agentOnline) {
		return 'idle'
	}
	if (state === 'failed') {
		return 'bad'
	}
	if (latency === undefined || state === 'queued' || state === 'testing') {
		return 'idle'
	}
	return delayTone(latency)
}

export function nodeLatencyLabel({ node, state, latency }: NodeLatencyView): Message {
	if (!node || !node.agentOnline) {
		return 'nodes.offline'
	}
	switch (state) {
	case 'queued': return 'nodes.queued'
	case 'testing': return 'nodes.testing'
	case 'failed': return 'nodes.timedOut'
	default: return latency === undefined ? 'nodes.notTested' : delayText(latency)
	}
}

// The automatic entry: its delay is the one the group reports while connected.
export function automaticLatencyTone(connected: boolean, delay: number | undefined): LatencyTone {
	return connected && delay !== undefined ? delayTone(delay) : 'idle'
}

export function automaticLatencyLabel(connected: boolean, delay: number | undefined): Message {
	if (!connected) {
		return 'nodes.testedAfterConnect'
	}
	return delay !== undefined ? delayText(delay) : 'nodes.testing'
}

// Lowest latency first, ties and untested nodes in profile order. The sort is
// stable, so equal keys keep the order they came in.
export function sortByLatency(nodes: readonly ProfileNode[], latencies: ReadonlyMap<string, number>): ProfileNode[] {
	const rank = (node: ProfileNode) => latencies.get(node.id) ?? Number.POSITIVE_INFINITY
	return [...nodes].sort((a, b) => {
		const left = rank(a)
		const right = rank(b)
		return left === right ? 0 : left < right ? -1 : 1
	})
}

export function normalizeQuery(text: string): string {
	return text.trim().toLowerCase()
}

// `regionText` is the node's region as the user reads it (translated).
export function nodeMatches(query: string, node: ProfileNode, regionText: string): boolean {
	return query === '' || `${node.name} ${regionText} ${node.protocol}`.toLowerCase().includes(query)
}

export function automaticMatches(query: string, automaticText: string): boolean {
	return query === '' || automaticText.toLowerCase().includes(query) || 'auto'.includes(query)
}

export function workerCount(concurrency: number, candidates: number): number {
	const width = Math.max(1, Math.min(MAX_PROBE_WORKERS, Math.floor(concurrency) || 1))
	return Math.min(width, candidates)
}

// Delays the automatic group reports, merged into the measured ones: only
// online nodes that this client has not tested itself, finite delays above 0.
export function mergeReportedDelays(
	latencies: ReadonlyMap<string, number>,
	nodes: readonly ProfileNode[],
	tagOf: (id: string) => string,
	reported: Readonly<Record<string, number>>,
	tested: (id: string) => boolean,
): Map<string, number> {
	const merged = new Map(latencies)
	for (const node of nodes) {
		const delay = reported[tagOf(node.id)]
		if (node.agentOnline && !tested(node.id) && typeof delay === 'number' && Number.isFinite(delay) && delay > 0) {
			merged.set(node.id, delay)
		}
	}
	return merged
}
