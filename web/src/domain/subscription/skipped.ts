import { parseNativeError } from '../nativeError'
import { type KeyWithValues, keyWithValues, literal, type Literal, type MessageValue, serializeMessage } from '../i18n/message'
import { ImportError } from './errors'
import { type ImportNotes, joined, noteNotices, notesOf } from './importNotes'
import { isObject } from '../isObject'
import {
	BAD_PORT, BAD_SERVER, ECH_QUERY, isDialHost, type LinkReading, parsePort, readShareLink, transportCause, VLESS_ENCRYPTION,
} from './shareLinks'

// What an import leaves out: nodes the core cannot run (named by type, as
// the subscription writes them, and by the option at fault or the cause
// when it is known), entries that are malformed, and lines of a client
// configuration list that could not be used (named by line). The converter
// answers only what it could convert, so a share-link list's left-out
// links are found by finding the outbounds that came back among its links,
// and why each was left out by reading the link (shareLinks.ts).

export interface SkippedNode {
	type: string
	name?: string
	// The option at fault and why, in the user's language: "flow: unknown
	// value \"x\"", "fingerprint: not a SHA-256 certificate fingerprint".
	reason?: KeyWithValues
	// Why, in the user's language, where the import tells it by itself (an
	// "xhttp transport", a "certificate pin").
	cause?: KeyWithValues
	// The entry names no node that could be reached; `cause` says why.
	malformed?: boolean
}

export interface SkippedLine {
	line: number
	// The last line of a run of lines left out for the same reason.
	last?: number
	// Why, in the user's language: "unsupported protocol snell",
	// "group option hidden"; or the line's rule as written.
	detail: KeyWithValues | Literal
	// The line's node, group or rule was kept; only the options `detail`
	// names, which the core has no counterpart for, were dropped.
	kept?: true
}

const leftOutLines = (lines: readonly SkippedLine[]) => lines.filter(line => line.kept !== true)
const keptLines = (lines: readonly SkippedLine[]) => lines.filter(line => line.kept === true)

export interface SkipReport {
	nodes: SkippedNode[]
	lines: SkippedLine[]
	// What was renamed or left out of a document that imports (importNotes.ts).
	notes?: ImportNotes
	// The nodes of links read as malformed that the converter still made,
	// by tag: should the core's look refuse one, it is malformed.
	malformedLinks?: Map<string, KeyWithValues>
}

export function emptySkipReport(): SkipReport {
	return { nodes: [], lines: [] }
}

const BASE64 = /^[A-Za-z0-9+/_-]+={0,2}$/

// The lines of a share-link list as the converter reads them: the text, or
// the text it decodes to when it is all base64.
function linkLines(text: string): string[] {
	let body = text.replace(/^\uFEFF/, '').trim()
	const compact = body.replace(/\s+/g, '')
	if (!body.includes('://') && BASE64.test(compact)) {
		try {
			const binary = atob(compact.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, ''))
			body = new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(binary, char => char.charCodeAt(0)))
		} catch {
			// Not base64 after all: the lines are the text's own.
		}
	}
	return body.split(/\r?\n/).map(line => line.trim()).filter(line => line !== '')
}

// Where an outbound or endpoint of the converter's answer is, as a link
// reads it.
function placeOf(outbound: unknown): string | undefined {
	if (!isObject(outbound) || typeof outbound.type !== 'string') {
		return undefined
	}
	const peer = Array.isArray(outbound.peers) && isObject(outbound.peers[0]) ? outbound.peers[0] : undefined
	const [server, port] = peer ? [peer.address, peer.port] : [outbound.server, outbound.server_port]
	return JSON.stringify([outbound.type, server, port])
}

const placeOfLink = (reading: LinkReading) => JSON.stringify([reading.type, reading.server, reading.port])

export interface LinkList {
	// The links left out, in the order of their types' first links.
	skipped: SkippedNode[]
	// The links that came back, each with the tag of its node.
	kept: Array<{ tag: string, reading: LinkReading }>
}

function skippedOf(reading: LinkReading): SkippedNode {
	return {
		type: reading.type,
		...(reading.name === undefined ? {} : { name: reading.name }),
		...(reading.cause === undefined ? {} : { cause: reading.cause }),
		...(reading.malformed ? { malformed: true } : {}),
	}
}

// The links of `text` against the `outbounds` the converter made of them.
// Each outbound is found at the link that names its server and port, links
// the converter has no reason to leave out first; the rest are the links
// left out. Should that not add up to what each type lost (a converter
// that runs what this reading takes for a cause), the lost are named by
// their causes first, the others by type only.
export function readLinkList(text: string, outbounds: readonly unknown[]): LinkList {
	const readings = linkLines(text).map(readShareLink).filter(reading => reading !== undefined)
	// The outbounds at each place, and how many of them links took.
	const waiting = new Map<string, { outbounds: unknown[], taken: number }>()
	const returned = new Map<string, number>()
	for (const outbound of outbounds) {
		const place = placeOf(outbound)
		if (place !== undefined) {
			const entry = waiting.get(place) ?? { outbounds: [], taken: 0 }
			entry.outbounds.push(outbound)
			waiting.set(place, entry)
			const type = (outbound as Record<string, unknown>).type as string
			returned.set(type, (returned.get(type) ?? 0) + 1)
		}
	}
	const kept: LinkList['kept'] = []
	const unmatched = new Set<LinkReading>()
	const inOrder = [...readings.filter(reading => reading.cause === undefined), ...readings.filter(reading => reading.cause !== undefined)]
	for (const reading of inOrder) {
		const entry = waiting.get(placeOfLink(reading))
		const found = entry?.outbounds[entry.taken]
		if (isObject(found) && typeof found.tag === 'string') {
			entry!.taken += 1
			kept.push({ tag: found.tag, reading })
		} else {
			unmatched.add(reading)
		}
	}
	const byType = new Map<string, LinkReading[]>()
	for (const reading of readings) {
		const given = byType.get(reading.type) ?? []
		given.push(reading)
		byType.set(reading.type, given)
	}
	const skipped = [...byType].flatMap(([type, given]) => {
		const lost = Math.max(0, given.length - (returned.get(type) ?? 0))
		const left = given.filter(reading => unmatched.has(reading))
		if (left.length === lost) {
			return left.map(skippedOf)
		}
		const caused = given.filter(reading => reading.cause !== undefined).slice(0, lost)
		return [...caused.map(skippedOf), ...Array.from({ length: lost - caused.length }, () => ({ type }))]
	})
	return { skipped, kept }
}

// The links of `text` that did not come back among `outbounds`.
export function skippedLinks(text: string, outbounds: readonly unknown[]): SkippedNode[] {
	return readLinkList(text, outbounds).skipped
}

// Networks of the types the core runs that it runs too; a proxy left out
// for another one is named with it ("vmess: kcp transport").
const CORE_NETWORKS = new Set(['', 'tcp', 'ws', 'grpc', 'h2', 'http'])

const SHA256_FINGERPRINT = /^[0-9a-f]{64}$/i
const PEM_KEY = /^-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----/

function isWireguardKey(text: string): boolean {
	try {
		return atob(text.replace(/-/g, '+').replace(/_/g, '/')).length === 32
	} catch {
		return false
	}
}

// AmneziaWG's junk packets (jc, jmin, jmax) are sent by the client alone;
// its other options change the handshake, which only an AmneziaWG server
// answers: the converter runs the first as WireGuard and leaves the second
// out.
const AMNEZIA_JUNK = new Set(['jc', 'jmin', 'jmax'])
const AMNEZIA_HANDSHAKE = keyWithValues('subscriptions.causeAmneziaWg', {})

export function amneziaHandshake(proxy: Record<string, unknown>): boolean {
	const options = proxy['amnezia-wg-option']
	return isObject(options) && Object.keys(options).some(option => !AMNEZIA_JUNK.has(option))
}

// A WireGuard proxy whose AmneziaWG options are junk packets only.
export function amneziaJunkOnly(proxy: unknown): boolean {
	return isObject(proxy) && proxy.type === 'wireguard' && isObject(proxy['amnezia-wg-option']) && !amneziaHandshake(proxy)
}

// Why the converter leaves a Clash proxy out, where the proxy shows it:
// published examples carry placeholders ("fingerprint: xxxx", "private-key:
// key") that a user should be told about by name.
function proxyFault(proxy: Record<string, unknown>, type: string): KeyWithValues | undefined {
	const fingerprint = proxy.fingerprint
	if (typeof fingerprint === 'string' && fingerprint !== '') {
		return keyWithValues(SHA256_FINGERPRINT.test(fingerprint.replace(/:/g, ''))
			? 'subscriptions.faultCertificatePin'
			: 'subscriptions.faultNotSha256', { option: literal('fingerprint') })
	}
	const key = proxy['private-key']
	if (typeof key === 'string' && key !== '') {
		if (type === 'wireguard' && !isWireguardKey(key)) {
			return keyWithValues('subscriptions.faultNotWireguardKey', { option: literal('private-key') })
		}
		if (type === 'ssh' && !PEM_KEY.test(key)) {
			return keyWithValues('subscriptions.faultNotPrivateKey', { option: literal('private-key') })
		}
	}
	return undefined
}

const text = (value: unknown) => typeof value === 'string' ? value : typeof value === 'number' ? String(value) : ''

// What a Clash proxy asks for that the core lacks, as its share link would
// (shareLinks.ts): a VLESS encryption, ECH looked up by a query, a
// transport; or where it is cannot be read at all.
// The Clash types the converter makes outbounds of at a server and port
// (a WireGuard proxy gives its peers); any other type is left out for what
// it is, wherever it goes.
const CONVERTED_TYPES = new Set(['ss', 'vmess', 'vless', 'trojan', 'anytls', 'hysteria', 'hysteria2', 'tuic', 'socks5', 'http', 'ssh'])

function proxyCause(proxy: Record<string, unknown>, type: string): Pick<SkippedNode, 'cause' | 'malformed'> {
	if (type === 'wireguard' && amneziaHandshake(proxy)) {
		return { cause: AMNEZIA_HANDSHAKE }
	}
	if (!CONVERTED_TYPES.has(type)) {
		return {}
	}
	const port = type === 'ssh' && text(proxy.port) === '' ? 22 : parsePort(text(proxy.port))
	if (port === undefined || !isDialHost(text(proxy.server))) {
		return { malformed: true, cause: port === undefined ? BAD_PORT : BAD_SERVER }
	}
	const encryption = text(proxy.encryption)
	if (type === 'vless' && encryption !== '' && encryption !== 'none') {
		return { cause: VLESS_ENCRYPTION }
	}
	const ech = proxy['ech-opts']
	if (isObject(ech) && text(ech['query-server-name']) !== '') {
		return { cause: ECH_QUERY }
	}
	const network = text(proxy.network)
	const transport = CORE_NETWORKS.has(network) ? undefined : transportCause(network)
	return transport === undefined ? {} : { cause: transport }
}

// A Clash proxy the converter did not answer for, named by its type.
export function skippedProxy(proxy: unknown): SkippedNode {
	if (!isObject(proxy)) {
		return { type: 'unknown' }
	}
	const name = typeof proxy.name === 'string' ? proxy.name : undefined
	const type = typeof proxy.type === 'string' && proxy.type !== '' ? proxy.type : 'unknown'
	const reason = proxyFault(proxy, type)
	const found = proxyCause(proxy, type)
	return {
		type,
		...(name === undefined ? {} : { name }),
		...(found.malformed || reason === undefined ? found : { reason }),
	}
}

// Share-link texts (not the {"proxies": [...]} documents the front end
// writes itself) are counted; an answer that nothing could be converted
// counts as an empty one when links were given, so that the import can say
// which. Of the links that came back, those that ask for REALITY's
// post-quantum check are noted, and those read as malformed kept in mind.
export function countingConverter(convertNodes: (text: string) => Promise<string>, report: SkipReport):
	(text: string) => Promise<string> {
	return async text => {
		const ownDocument = text.trimStart().startsWith('{')
		let answer: string
		try {
			answer = await convertNodes(text)
		} catch (error) {
			const nothing = parseNativeError(error).key === 'native.subscriptionNoNodes'
			if (!nothing || (!ownDocument && skippedLinks(text, []).length === 0)) {
				throw error
			}
			answer = '{"outbounds":[]}'
		}
		if (!ownDocument) {
			let parsed: unknown
			try {
				parsed = JSON.parse(answer)
			} catch {
				parsed = undefined
			}
			const outbounds = isObject(parsed) && Array.isArray(parsed.outbounds) ? parsed.outbounds : []
			const { skipped, kept } = readLinkList(text, outbounds)
			report.nodes.push(...skipped)
			for (const { tag, reading } of kept) {
				if (reading.pqv) {
					(notesOf(report).pqv ??= []).push(tag)
				}
				if (reading.malformed && reading.cause !== undefined) {
					(report.malformedLinks ??= new Map()).set(tag, reading.cause)
				}
			}
		}
		return answer
	}
}

// A node the core's look left out, malformed when its link was.
export function asLinkFault(report: SkipReport, node: SkippedNode): SkippedNode {
	const cause = node.name === undefined ? undefined : report.malformedLinks?.get(node.name)
	return cause === undefined ? node : { type: node.type, name: node.name, malformed: true, cause }
}

// "ssr (2), snell (1), vless (31: flow: unknown value \"x\")": each type
// once for each reason, in order of first appearance, each reason in the
// user's language.
export function skippedTypesText(nodes: readonly SkippedNode[]): MessageValue {
	const counts = new Map<string, { type: string, reason?: KeyWithValues, count: number }>()
	for (const node of nodes) {
		const key = JSON.stringify([node.type, node.reason ?? ''])
		const entry = counts.get(key) ?? { type: node.type, reason: node.reason, count: 0 }
		entry.count += 1
		counts.set(key, entry)
	}
	const parts = [...counts.values()].map(({ type, reason, count }) => reason === undefined
		? literal(`${type} (${count})`)
		: keyWithValues('subscriptions.skipTypeReason', { type: literal(type), count, reason }))
	return joined(parts, ', ', 'subscriptions.skipListNext')
}

// The nodes by type, in order of first appearance: "ssr (2), vless (3:
// flow: unknown value \"x\")" as before for those without a cause; the
// causes of a type together, translated: "vless: xhttp transport (15),
// VLESS encryption (4)", the types then apart by "; ".
export function skippedTypesMessage(nodes: readonly SkippedNode[]): MessageValue {
	const groups = new Map<string, SkippedNode[]>()
	for (const node of nodes) {
		const key = node.cause === undefined ? JSON.stringify(['', node.type, node.reason ?? '']) : JSON.stringify(['cause', node.type])
		const group = groups.get(key) ?? []
		group.push(node)
		groups.set(key, group)
	}
	const parts = [...groups.values()].map(group => {
		if (group[0].cause === undefined) {
			return skippedTypesText(group)
		}
		const counts = new Map<string, { cause: KeyWithValues, count: number }>()
		for (const { cause } of group) {
			const key = JSON.stringify(cause)
			counts.set(key, { cause: cause!, count: (counts.get(key)?.count ?? 0) + 1 })
		}
		const causes = [...counts.values()].map(({ cause, count }) => keyWithValues('subscriptions.skipCauseCount', { cause, count }))
		return keyWithValues('subscriptions.skipTypeCauses', { type: literal(group[0].type), causes: joined(causes, ', ', 'subscriptions.skipListNext') })
	})
	return nodes.some(node => node.cause !== undefined)
		? joined(parts, '; ', 'subscriptions.skipGroupNext')
		: joined(parts, ', ', 'subscriptions.skipListNext')
}

// "line 3: unsupported protocol snell; line 9: group option hidden", in the
// user's language.
export function skippedLinesText(lines: readonly SkippedLine[]): MessageValue {
	return joined(lines.map(({ line, last, detail }) => last === undefined || last === line
		? keyWithValues('subscriptions.atLine', { line, detail })
		: keyWithValues('subscriptions.atLines', { line, last, detail })), '; ', 'subscriptions.skipGroupNext')
}

const runnable = (report: SkipReport) => report.nodes.filter(node => !node.malformed)
const malformed = (report: SkipReport) => report.nodes.filter(node => node.malformed)

// The notices of what an import left out: the nodes the core cannot run
// and the malformed entries by type, the lines of a client configuration
// list by line.
export function skipNotices(report: SkipReport): KeyWithValues[] {
	const notices: KeyWithValues[] = []
	const [nodes, broken] = [runnable(report), malformed(report)]
	if (nodes.length > 0) {
		notices.push(keyWithValues('subscriptions.skippedNodes', { count: nodes.length, types: skippedTypesMessage(nodes) }))
	}
	if (broken.length > 0) {
		notices.push(keyWithValues('subscriptions.malformedNodes', { count: broken.length, entries: skippedTypesMessage(broken) }))
	}
	const [left, kept] = [leftOutLines(report.lines), keptLines(report.lines)]
	if (left.length > 0) {
		notices.push(keyWithValues('subscriptions.skippedLines', { count: left.length, lines: skippedLinesText(left) }))
	}
	if (kept.length > 0) {
		notices.push(keyWithValues('subscriptions.droppedOptions', { count: kept.length, lines: skippedLinesText(kept) }))
	}
	notices.push(...noteNotices(report.notes))
	return notices
}

// The refusal of an import in which nothing usable is left.
export function noUsableNodes(report: SkipReport): ImportError {
	const [nodes, broken] = [runnable(report), malformed(report)]
	const parts: MessageValue[] = [
		...(nodes.length > 0 ? [skippedTypesMessage(nodes)] : []),
		...(broken.length > 0 ? [keyWithValues('subscriptions.malformedList', { entries: skippedTypesMessage(broken) })] : []),
		...(leftOutLines(report.lines).length > 0 ? [skippedLinesText(leftOutLines(report.lines))] : []),
	]
	const types = parts.length === 0 ? literal('') : joined(parts, '; ', 'subscriptions.skipGroupNext')
	return new ImportError(serializeMessage(keyWithValues('error.subscriptionNoUsableNodes', { types })))
}
