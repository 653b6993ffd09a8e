import type { SkippedLine } from '../subscription/skipped'
import { classifyItems, type Entry, lineError, lineKey, splitCommaList, splitNameValue, unquote } from './fields'
import { IGNORED_FIELDS, withoutCounterpart } from './node'

// WireGuard lines of client configuration lists, in the two forms the
// lists are written in: everything on the line, the peers in brackets
// (`WG = wireguard, interface-ip=…, private-key=…, peers=[{public-key=…,
// endpoint=host:port, …}]`), or a line naming a section of its own
// (`WG = wireguard, section-name=Home` with `[WireGuard Home]` holding
// `private-key`, `self-ip` and `peer = (public-key = …, endpoint = …)`).
// Each becomes one Clash wireguard proxy, which the converter turns into
// the core's endpoint, checking its keys and addresses as it does those of
// Clash documents.

export type Mapping = Record<string, unknown>

// Options of the interface the core's WireGuard endpoint has no counterpart
// for (its own DNS servers): the endpoint's connections are resolved as the
// client resolves every other; and those of any node line (withoutCounterpart).
const NO_COUNTERPART = new Set(['dns', 'dnsv6', 'dns-server'])

// `WG = wireguard, …` (also `wireguard` alone after the name).
export function isWireguardLine(text: string): boolean {
	const at = text.indexOf('=')
	return at > 0 && /^\s*wireguard\s*(,|$)/i.test(text.slice(at + 1))
}

// The `[WireGuard NAME]` sections of a list, by NAME lower-cased (as the
// sections are).
export function wireguardSections(entries: readonly Entry[]): Map<string, Entry[]> {
	const sections = new Map<string, Entry[]>()
	for (const entry of entries) {
		const name = /^wireguard\s+(.+)$/.exec(entry.section)?.[1].trim()
		if (name !== undefined) {
			sections.set(name, [...sections.get(name) ?? [], entry])
		}
	}
	return sections
}

// The options of one place (the line, a section, a peer) with their lines,
// read once each; what is left is named.
class Options {
	private readonly read = new Set<string>()

	constructor(private readonly entry: Entry, private readonly values: Map<string, { value: string, written: string, line: number }>) {}

	take(...keys: string[]): string | undefined {
		for (const key of keys) {
			this.read.add(key)
		}
		return keys.map(key => this.values.get(key)?.value).find(value => value !== undefined)
	}

	// Options without a counterpart go to `dropped` with their lines; any
	// other option not read leaves the line out.
	finish(dropped: SkippedLine[]): void {
		const lines = new Map<number, string[]>()
		for (const [key, { written, line }] of this.values) {
			if (this.read.has(key) || IGNORED_FIELDS.has(key)) {
				continue
			}
			if (!NO_COUNTERPART.has(key) && !withoutCounterpart(key)) {
				throw lineError({ ...this.entry, line }, lineKey('lineUnsupportedOption', { option: written }))
			}
			lines.set(line, [...lines.get(line) ?? [], written])
		}
		for (const [line, written] of lines) {
			dropped.push({ line, detail: lineKey('lineNodeOptions', { options: written.join(', ') }), kept: true })
		}
	}
}

function lineOptions(entry: Entry, items: string[]): Options {
	const parsed = classifyItems(items, entry)
	if (parsed.positional.length > 0) {
		throw lineError(entry, lineKey('lineExtraArguments'))
	}
	return new Options(entry, new Map([...parsed.fields].map(([key, value]) =>
		[key, { value, written: parsed.written.get(key) ?? key, line: entry.line }])))
}

function sectionOptions(entry: Entry, lines: readonly Entry[]): Options {
	const values = new Map<string, { value: string, written: string, line: number }>()
	for (const line of lines) {
		const { name, value } = splitNameValue(line.text)
		const key = name.toLowerCase()
		if (values.has(key)) {
			throw lineError(line, key === 'peer' ? lineKey('lineSeveralPeers') : lineKey('lineDuplicateOption', { option: name }))
		}
		values.set(key, { value, written: name, line: line.line })
	}
	return new Options(entry, values)
}

// "(a = 1, b = 2)" or "{a=1, b=2}": the options inside.
function innerOptions(entry: Entry, text: string): Options {
	const body = text.trim()
	if (!/^[({].*[)}]$/s.test(body)) {
		throw lineError(entry, 'peer')
	}
	return lineOptions(entry, splitCommaList(body.slice(1, -1), true))
}

// "[{…}, {…}]": the peers inside.
function peerList(entry: Entry, text: string): string[] {
	const body = text.trim()
	if (!body.startsWith('[') || !body.endsWith(']')) {
		throw lineError(entry, 'peers')
	}
	return splitCommaList(body.slice(1, -1), true).filter(item => item !== '')
}

function whole(entry: Entry, text: string | undefined, option: string, max: number): number | undefined {
	if (text === undefined) {
		return undefined
	}
	if (!/^\d+$/.test(text) || Number(text) > max) {
		throw lineError(entry, option)
	}
	return Number(text)
}

// "1/2/3" (client-id), "[1, 2, 3]" or "1,2,3": the three reserved bytes.
function reservedBytes(entry: Entry, text: string | undefined): number[] | undefined {
	if (text === undefined) {
		return undefined
	}
	const parts = text.replace(/^\[|\]$/g, '').split(/[/,]/).map(part => part.trim())
	const bytes = parts.map(part => whole(entry, part, 'reserved', 255)!)
	if (bytes.length !== 3) {
		throw lineError(entry, 'reserved')
	}
	return bytes
}

function endpointOf(entry: Entry, text: string | undefined): { server: string, port: number } {
	const match = text === undefined ? null : /^(?:\[([^\]]+)\]|([^:[\]]+)):(\d+)$/.exec(text.trim())
	if (!match) {
		throw lineError(entry, 'peer endpoint')
	}
	return { server: match[1] ?? match[2], port: whole(entry, match[3], 'peer endpoint', 65535)! }
}

function listOf(text: string | undefined): string[] | undefined {
	return text === undefined ? undefined : unquote(text).split(',').map(item => item.trim()).filter(item => item !== '')
}

// Where a list's WireGuard lines look up their sections, and which ones
// they used (those are read, not left out).
export interface WireguardSections {
	byName: ReadonlyMap<string, Entry[]>
	used: Set<string>
}

// One WireGuard line as a Clash wireguard proxy; options the core has no
// counterpart for go to `dropped`, named by line.
export function parseWireguardLine(entry: Entry, sections: WireguardSections, dropped: SkippedLine[]): Mapping {
	const { name, value } = splitNameValue(entry.text)
	const items = splitCommaList(value, true)
	items.shift()
	const line = lineOptions(entry, items)
	const sectionName = line.take('section-name')
	let iface = line
	if (sectionName !== undefined) {
		const key = sectionName.toLowerCase()
		const lines = sections.byName.get(key)
		if (lines === undefined) {
			throw lineError(entry, lineKey('lineNoWireguardSection', { option: 'section-name', section: sectionName }))
		}
		sections.used.add(`wireguard ${key}`)
		iface = sectionOptions(entry, lines)
	}
	const peers = sectionName !== undefined
		? [iface.take('peer')].filter(peer => peer !== undefined)
		: peerList(entry, iface.take('peers') ?? '[]')
	if (peers.length !== 1) {
		throw lineError(entry, peers.length === 0 ? lineKey('faultMissing', { option: 'peer' }) : lineKey('lineSeveralPeers'))
	}
	const peer = innerOptions(entry, peers[0])
	const { server, port } = endpointOf(entry, peer.take('endpoint'))
	const proxy: Mapping = { name, type: 'wireguard', server, port, udp: true }
	const set = (key: string, given: unknown) => {
		if (given !== undefined) {
			proxy[key] = given
		}
	}
	set('ip', iface.take('interface-ip', 'self-ip'))
	set('ipv6', iface.take('interface-ipv6', 'self-ip-v6'))
	set('private-key', iface.take('private-key'))
	set('mtu', whole(entry, iface.take('mtu'), 'mtu', 65535))
	set('public-key', peer.take('public-key'))
	set('pre-shared-key', peer.take('preshared-key', 'pre-shared-key'))
	set('allowed-ips', listOf(peer.take('allowed-ips')))
	set('reserved', reservedBytes(entry, peer.take('reserved', 'client-id')))
	const keepalive = [peer.take('keepalive'), iface.take('keepalive')]
	set('persistent-keepalive', whole(entry, keepalive[0] ?? keepalive[1], 'keepalive', 65535))
	for (const options of new Set([line, iface, peer])) {
		options.finish(dropped)
	}
	return proxy
}
