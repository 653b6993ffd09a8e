import { importGeoRuleSets } from '../rules/ruleSets'
import { neutraliseShownText } from '../shownText'
import { duplicateTag, ImportError, refused } from './errors'
import { AmbiguousMemberError, foldMemberNames } from '../memberNames'
import { leaveOutOutboundDnsRules, upgradeLegacyDns } from './legacyDns'
import { MAX_PROFILE_BYTES, utf8Length } from './limits'
import { isObject } from '../isObject'

// The normalisation every profile configuration passes before it is stored
// or used: unique tags, at least one node, "direct" and "select" present,
// no DNS outbounds, geo matchers as rule sets, legacy DNS upgraded.

export interface ProfileNode {
	id: string
	name: string
	region: string
	host: string
	port: number
	protocol: string
	agentOnline: boolean
	appliedConfigVersion: number
	latestConfigVersion: number
}

export type ProfileConfig = Record<string, unknown> & { outbounds: Array<Record<string, unknown>> }

export interface NormalizedProfile {
	config: ProfileConfig
	nodes: ProfileNode[]
	// DNS rules of a legacy document that could not be kept (legacyDns.ts).
	droppedDnsRules: string[]
}

function isServer(host: unknown, port: unknown): boolean {
	return typeof host === 'string' && host !== ''
		&& typeof port === 'number' && Number.isInteger(port) && port >= 1 && port <= 65535
}

type Holder = Record<string, unknown>

// A ShadowTLS outbound carries another protocol and goes nowhere of its
// own: the outbound dialled through it (its `detour` names it) is the node,
// found at the ShadowTLS server, since that is where its traffic goes. Any
// other detour is a chain of nodes, each at its own server.
function carriers(outbounds: readonly Holder[]): Map<string, Holder> {
	return new Map(outbounds.filter(outbound => outbound.type === 'shadowtls' && typeof outbound.tag === 'string')
		.map(outbound => [outbound.tag as string, outbound]))
}

// The ShadowTLS outbound `outbound` is dialled through, if any.
function carrierOf(outbound: Holder, byTag: ReadonlyMap<string, Holder>): Holder | undefined {
	return typeof outbound.detour === 'string' ? byTag.get(outbound.detour) : undefined
}

// The port a node is dialled at: its `server_port`, or for a hysteria node
// that hops over `server_ports` with a port of 0 or none, the first port of
// its first range ("40000:50000"), where the core starts.
function dialPort(holder: Holder): unknown {
	const port = holder.server_port
	const ranges = typeof holder.server_ports === 'string' ? [holder.server_ports] : holder.server_ports
	const hopping = (holder.type === 'hysteria' || holder.type === 'hysteria2') && Array.isArray(ranges)
		&& typeof ranges[0] === 'string'
	if (!hopping || (port !== undefined && port !== 0)) {
		return port
	}
	const first = /^\s*(\d{1,5})\s*(?:[:-]|$)/.exec(ranges[0] as string)
	return first ? Number(first[1]) : port
}

// The node outbounds of a list, in order, each with where it is reached.
function locatedNodes(outbounds: readonly Holder[]): Array<{ outbound: Holder, at: Holder, port: unknown }> {
	const byTag = carriers(outbounds)
	return outbounds.filter(outbound => outbound.type !== 'shadowtls').map(outbound => {
		const at = carrierOf(outbound, byTag) ?? outbound
		return { outbound, at, port: dialPort(at) }
	}).filter(({ at, port }) => isServer(at.server, port))
}

export function nodeOutbounds(outbounds: readonly Holder[]): Holder[] {
	return locatedNodes(outbounds).map(({ outbound }) => outbound)
}

// Where a chain's hop before `outbound` is dialled in: through the
// ShadowTLS outbound that carries it, so that the carried protocol still
// runs inside; `outbound` itself otherwise.
export function chainEntry(outbound: Holder, outbounds: readonly Holder[]): Holder {
	return carrierOf(outbound, carriers(outbounds)) ?? outbound
}

// The first peer of a WireGuard endpoint: where its node is.
function firstPeer(endpoint: Record<string, unknown>): Record<string, unknown> | undefined {
	const peers = endpoint.peers
	return Array.isArray(peers) && isObject(peers[0]) ? peers[0] : undefined
}

// An endpoint the user can choose as a node: sing-box runs WireGuard as an
// endpoint, tagged in the same space as the outbounds.
export function isNodeEndpoint(endpoint: unknown): endpoint is Record<string, unknown> {
	if (!isObject(endpoint) || endpoint.type !== 'wireguard' || typeof endpoint.tag !== 'string' || endpoint.tag === '') {
		return false
	}
	const peer = firstPeer(endpoint)
	return peer !== undefined && isServer(peer.address, peer.port)
}

// The endpoints of a configuration (none when it has no list).
export function endpointsOf(config: Record<string, unknown>): Array<Record<string, unknown>> {
	return Array.isArray(config.endpoints) ? config.endpoints.filter(isObject) : []
}

function nodeOf(holder: Record<string, unknown>, host: unknown, port: unknown): ProfileNode {
	const tag = holder.tag as string
	return {
		id: tag,
		name: neutraliseShownText(tag) || '\uFFFD',
		region: 'nodes.customRegion',
		host: host as string,
		port: port as number,
		protocol: typeof holder.type === 'string' ? holder.type : 'common.unknown',
		agentOnline: true,
		appliedConfigVersion: 0,
		latestConfigVersion: 0,
	}
}

// Where this computer is: a loopback address, "localhost" (and names under
// it) or the unspecified address.
export function isOwnMachine(host: string): boolean {
	const name = host.toLowerCase().replace(/^\[(.*)\]$/, '$1').replace(/\.$/, '')
	return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(name) || name === '::1' || name === '0.0.0.0' || name === '::'
		|| name === 'localhost' || name.endsWith('.localhost')
}

// The nodes that point at this computer in a list whose other nodes point
// elsewhere: a published list's banner or placeholder (a VLESS node to
// 127.0.0.1 whose name advertises a channel), which reaches no server. They
// stay in the list, named as placeholders, and are never picked by
// themselves. A list of nodes all on this computer (proxies the user runs
// here) has none.
export function placeholderNodes(nodes: readonly ProfileNode[]): ProfileNode[] {
	const own = nodes.filter(node => isOwnMachine(node.host))
	return own.length < nodes.length ? own : []
}

// The node a list starts on: the first that is no placeholder.
export function firstRealNode(nodes: readonly ProfileNode[]): ProfileNode | undefined {
	const placeholders = new Set(placeholderNodes(nodes))
	return nodes.find(node => !placeholders.has(node)) ?? nodes[0]
}

// The nodes of a configuration: its node outbounds in order, then its node
// endpoints.
export function profileNodes(config: ProfileConfig): ProfileNode[] {
	return [
		...locatedNodes(config.outbounds).map(({ outbound, at, port }) => nodeOf(outbound, at.server, port)),
		...endpointsOf(config).filter(isNodeEndpoint).map(endpoint => {
			const peer = firstPeer(endpoint)!
			return nodeOf(endpoint, peer.address, peer.port)
		}),
	]
}

// Converted WireGuard nodes come in sing-box's endpoint form among the
// outbounds; they move to `endpoints`, where the core reads them.
export function placeEndpoints(document: Record<string, unknown>): void {
	if (!Array.isArray(document.outbounds)) {
		return
	}
	const isEndpoint = (outbound: unknown) => isObject(outbound) && outbound.type === 'wireguard'
		&& Array.isArray(outbound.peers) && !('server' in outbound)
	const moved = document.outbounds.filter(isEndpoint)
	if (moved.length === 0) {
		return
	}
	document.outbounds = document.outbounds.filter(outbound => !isEndpoint(outbound))
	document.endpoints = [...(Array.isArray(document.endpoints) ? document.endpoints : []), ...moved]
}

function removeDnsOutbounds(config: ProfileConfig): void {
	const removed = new Set<string>()
	config.outbounds = config.outbounds.filter(outbound => {
		if (outbound.type === 'dns') {
			removed.add(outbound.tag as string)
			return false
		}
		return true
	})
	const holders = [...config.outbounds, ...(Array.isArray(config.endpoints) ? config.endpoints : [])]
	for (const holder of holders) {
		if (!isObject(holder)) {
			continue
		}
		delete holder.domain_strategy
		if (Array.isArray(holder.outbounds)) {
			holder.outbounds = holder.outbounds.filter(member => !removed.has(member as string))
		}
		if (typeof holder.default === 'string' && removed.has(holder.default)) {
			delete holder.default
		}
	}
	if (isObject(config.route) && Array.isArray(config.route.rules)) {
		config.route.rules = config.route.rules.map(rule => {
			if (isObject(rule) && typeof rule.outbound === 'string' && removed.has(rule.outbound)) {
				const { outbound: _dropped, ...rest } = rule
				return { ...rest, action: 'hijack-dns' }
			}
			return rule
		})
	}
}

const isUntagged = (outbound: Record<string, unknown>) => outbound.tag === undefined || outbound.tag === ''

// Tags that are there must be texts, each used once; a clash is named.
function checkTags(outbounds: unknown[]): void {
	const tags = new Set<string>()
	for (const outbound of outbounds) {
		if (!isObject(outbound)) {
			throw refused('error.subscriptionBadTags')
		}
		if (isUntagged(outbound)) {
			continue
		}
		const tag = outbound.tag
		if (typeof tag !== 'string') {
			throw refused('error.subscriptionBadTags')
		}
		if (tags.has(tag)) {
			throw duplicateTag(tag)
		}
		tags.add(tag)
	}
}

// sing-box takes outbounds without a tag (its own client examples have
// them); here every outbound is known by its tag, so each gets the first
// free one of its type, its type followed by "-1", "-2" ...
function tagUntagged(outbounds: Array<Record<string, unknown>>): void {
	const taken = new Set(outbounds.filter(outbound => !isUntagged(outbound)).map(outbound => outbound.tag as string))
	for (const outbound of outbounds) {
		if (!isUntagged(outbound)) {
			continue
		}
		const base = typeof outbound.type === 'string' && outbound.type !== '' ? outbound.type : 'outbound'
		let tag = base
		for (let n = 1; taken.has(tag); n++) {
			tag = `${base}-${n}`
		}
		outbound.tag = tag
		taken.add(tag)
	}
}

// The document with every member named as the core reads it, so that each
// later look at an option sees it in whatever letter case it was written;
// two spellings of one option are refused, since the core would pick one.
export function foldedDocument(value: unknown): unknown {
	try {
		return foldMemberNames(value)
	} catch (error) {
		throw error instanceof AmbiguousMemberError ? new ImportError(error.message) : error
	}
}

export function normalizeProfile(text: string): NormalizedProfile {
	if (utf8Length(text) > MAX_PROFILE_BYTES) {
		throw refused('error.subscriptionTooLarge')
	}
	let parsed: unknown
	try {
		parsed = JSON.parse(text)
	} catch {
		throw refused('error.subscriptionNotSingBox')
	}
	parsed = foldedDocument(parsed)
	if (!isObject(parsed) || !Array.isArray(parsed.outbounds)) {
		throw refused('error.subscriptionNoOutbounds')
	}
	const config = parsed as ProfileConfig
	// Endpoints share the outbounds' tags: the core refuses one given twice.
	const holders = [...config.outbounds, ...endpointsOf(config)]
	checkTags(holders)
	tagUntagged(holders)
	const nodes = profileNodes(config)
	if (nodes.length === 0) {
		throw refused('error.subscriptionNoNodes')
	}
	const direct = config.outbounds.find(outbound => outbound.tag === 'direct')
	if (direct && direct.type !== 'direct') {
		throw refused('error.subscriptionTagDirect')
	}
	if (!direct) {
		config.outbounds.push({ type: 'direct', tag: 'direct' })
	}
	const select = config.outbounds.find(outbound => outbound.tag === 'select')
	if (select && select.type !== 'selector') {
		throw refused('error.subscriptionTagSelect')
	}
	if (!select) {
		config.outbounds.push({ type: 'selector', tag: 'select', outbounds: nodes.map(node => node.id), default: firstRealNode(nodes)!.id })
	}
	removeDnsOutbounds(config)
	const outboundRules = leaveOutOutboundDnsRules(config)
	importGeoRuleSets(config)
	const droppedDnsRules = [...outboundRules, ...upgradeLegacyDns(config)]
	return { config, nodes, droppedDnsRules }
}
