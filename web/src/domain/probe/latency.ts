import { type Message, keyWithValues } from '@/domain/i18n/message'
import { parseNativeError } from '@/domain/nativeError'
import type { ProfileNode } from '@/domain/subscription/normalize'
import { regionCode, regionSearchText } from '@/domain/subscription/region'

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
	// The error text of a failed test (a message key or its JSON text form).
	error?: string
}

// A delay measurement fails in one of three ways the user can act on: the
// node did not answer in time, the node (or the server behind it) refused
// the connection, or the test page answered with another status. A refusal
// is not a time-out: retrying will not help, the node is down or rejecting.
const REFUSAL = /refused|CONNECT tunnel failed|response [45]\d\d|couldn't connect|connection reset|SOCKS/i

// The short name of a failed delay measurement, for the node's pill.
export function probeFailureLabel(error: string | undefined): Message {
	const { key, values, text } = parseNativeError(error ?? '')
	if (key === 'native.probeTimedOut') {
		return 'nodes.timedOut'
	}
	if (key === 'native.probeHttpStatus' && (typeof values.status === 'string' || typeof values.status === 'number')) {
		return keyWithValues('nodes.httpStatus', { status: String(values.status) })
	}
	const detail = typeof values.error === 'string' ? values.error : text
	return REFUSAL.test(detail) ? 'nodes.refused' : 'nodes.failed'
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

export function nodeLatencyLabel({ node, state, latency, error }: NodeLatencyView): Message {
	if (!node || !node.agentOnline) {
		return 'nodes.offline'
	}
	switch (state) {
	case 'queued': return 'nodes.queued'
	case 'testing': return 'nodes.testing'
	case 'failed': return probeFailureLabel(error)
	default: return latency === undefined ? 'nodes.notTested' : delayText(latency)
	}
}

// The automatic entry: its delay is the one the group reports while connected.
export function automaticLatencyTone(connected: boolean, delay: number | undefined): LatencyTone {
	return connected && delay !== undefined ? delayTone(delay) : 'idle'
}

// The automatic group is measured by the running core while it carries the
// connection: before connecting it waits for that, and while another node
// carries it, for being chosen.
export function automaticLatencyLabel(connected: boolean, delay: number | undefined, inUse = connected): Message {
	if (!connected) {
		return 'nodes.testedAfterConnect'
	}
	if (!inUse) {
		return 'nodes.testedWhenChosen'
	}
	return delay !== undefined ? delayText(delay) : 'nodes.testing'
}

// The first request's time (connection set-up through the node included),
// shown beside the warm figure on a node's card: on a near network every
// warm request takes about the same time, and the set-up is what tells a
// slow node from a fast one. Nothing while the node is being tested or failed.
export function connectionSetupLabel(view: NodeLatencyView, cold: number | undefined): Message | '' {
	if (cold === undefined || view.latency === undefined || !view.node?.agentOnline
		|| view.state === 'queued' || view.state === 'testing' || view.state === 'failed') {
		return ''
	}
	return keyWithValues('nodes.connectionSetup', { delay: cold })
}

// Lowest latency first; equal latencies by the faster connection set-up
// (when known), then in profile order, as are untested nodes. The sort is
// stable, so equal keys keep the order they came in.
export function sortByLatency(
	nodes: readonly ProfileNode[],
	latencies: ReadonlyMap<string, number>,
	coldLatencies: ReadonlyMap<string, number> = new Map(),
): ProfileNode[] {
	const rank = (node: ProfileNode) => latencies.get(node.id) ?? Number.POSITIVE_INFINITY
	const setup = (node: ProfileNode) => coldLatencies.get(node.id) ?? Number.POSITIVE_INFINITY
	const compare = (left: number, right: number) => left === right ? 0 : left < right ? -1 : 1
	return [...nodes].sort((a, b) => compare(rank(a), rank(b)) || compare(setup(a), setup(b)))
}

// The nodes a user can count on: online, and not failed in the last test.
export function availableCount(nodes: readonly ProfileNode[], states: ReadonlyMap<string, ProbeState>): number {
	return nodes.filter(node => node.agentOnline && states.get(node.id) !== 'failed').length
}

export function normalizeQuery(text: string): string {
	return text.trim().toLowerCase()
}

// The region part of a node's search text: the region as the user reads it
// (translated) and what a search for the region of its badge finds, so that
// "JP", "Japan" or "Germany" find the nodes whose cards show JP or DE.
export function nodeRegionText(regionName: string, nodeName: string, locale: string): string {
	return `${regionName} ${regionSearchText(regionCode(regionName, nodeName), locale)}`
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
