import { classifyItems, type Entry, type Fields, lineError, type LineFault, lineKey, splitCommaList, splitNameValue } from './fields'

// One node line of a client configuration list → one sing-box outbound.

export type Outbound = Record<string, unknown>

// Policies a client list names as if they were nodes ("Direct = direct"):
// the client's own, not servers; the profile has its own direct and block.
const BUILT_IN_POLICIES = new Set(['direct', 'reject', 'reject-tinygif', 'reject-drop', 'reject-no-drop'])

export const KNOWN_PROTOCOLS = new Set([
	'ss', 'shadowsocks', 'vmess', 'vless', 'trojan', 'http', 'https', 'socks5', 'socks5-tls',
	'hysteria2', 'hy2', 'tuic', 'tuic-v5', 'anytls',
])

const TYPE_OF: Record<string, string> = {
	'ss': 'shadowsocks',
	'https': 'http',
	'socks5': 'socks',
	'socks5-tls': 'socks',
	'hy2': 'hysteria2',
	'tuic-v5': 'tuic',
}

export const IGNORED_FIELDS = new Set(['server_check_url', 'test-url', 'test-timeout', 'tag', 'img-url'])
// Options the core has no counterpart for that change nothing of where the
// node's traffic goes or how it is secured, only how the client itself
// tests, shows or prefers the node: its own test of UDP or of the node
// (`test-*`, `benchmark-*`), the address family it prefers, ECN marks and
// the type of service of its packets, its own blocking of QUIC through the
// node, bandwidth hints a protocol without its own congestion control has
// no use for, alerts and the interfaces it may fall back to. The node is
// kept without them, and they are named. So is an option no client knows
// (a mistyped "keeyalive=45"), which the clients that write these lists
// skip. An option known to change the wire (a handshake or obfuscation of
// its own, a chain through another node) that the reading does not take
// leaves the node out, naming it.
const NO_COUNTERPART = new Set([
	'ecn', 'block-quic', 'ip-version', 'ip-mode', 'prefer-ipv6', 'tos', 'hybrid', 'no-error-alert', 'allow-other-interface',
	'download-bandwidth', 'upload-bandwidth',
])

const CHANGES_THE_WIRE = /^(shadow-tls-|underlying-proxy|amnezia|reality|public-key|short-id|flow|encrypt|xtls|grpc|h2|quic|kcp|xhttp|ssr-|version$|psk$|jc$|jmin$|jmax$|s[12]$|h[1-4]$)/

// Whether `key` is an option the client has no counterpart for and keeps
// the node without (see NO_COUNTERPART).
export function withoutCounterpart(key: string): boolean {
	return NO_COUNTERPART.has(key) || key.startsWith('test-') || key.startsWith('benchmark-')
}
const ENDPOINT = /^(?:\[([^\]]+)\]|([^,:[\]]*)):(\d*)$/

class FieldReader {
	private readonly read = new Set<string>()
	private next = 0

	constructor(readonly entry: Entry, private readonly parsed: Fields) {}

	// The first of `keys` that is given, marked as read.
	field(...keys: string[]): string | undefined {
		for (const key of keys) {
			if (this.parsed.fields.has(key)) {
				this.read.add(key)
				return this.parsed.fields.get(key)
			}
		}
		for (const key of keys) {
			this.read.add(key)
		}
		return undefined
	}

	has(...keys: string[]): boolean {
		return keys.some(key => this.parsed.fields.has(key))
	}

	// The field, else the next positional item.
	fieldOrNext(...keys: string[]): string | undefined {
		return this.field(...keys) ?? this.positional()
	}

	positional(): string | undefined {
		return this.next < this.parsed.positional.length ? this.parsed.positional[this.next++] : undefined
	}

	// "true" or "false", also written 1 and 0.
	boolean(...keys: string[]): boolean | undefined {
		const key = keys.find(item => this.parsed.fields.has(item))
		const value = this.field(...keys)
		if (key === undefined || value === undefined) {
			return undefined
		}
		const lower = value.toLowerCase()
		if (!['true', 'false', '1', '0'].includes(lower)) {
			throw lineError(this.entry, lineKey('lineNotBoolean', { option: this.parsed.written.get(key) ?? key, value }))
		}
		return lower === 'true' || lower === '1'
	}

	// The options given and not read, as written: those the core has no
	// counterpart for, and those no reading knows ("keeyalive=45", a typo),
	// which clients skip as they read the line.
	withoutCounterpart(): string[] {
		return [...this.parsed.fields.keys()].filter(key => !this.read.has(key) && !IGNORED_FIELDS.has(key))
			.map(key => this.parsed.written.get(key) ?? key)
	}

	leftover(): void {
		if (this.next < this.parsed.positional.length) {
			throw lineError(this.entry, lineKey('lineExtraArguments'))
		}
		for (const key of this.parsed.fields.keys()) {
			if (!this.read.has(key) && CHANGES_THE_WIRE.test(key)) {
				throw lineError(this.entry, lineKey('lineUnsupportedOption', { option: this.parsed.written.get(key) ?? key }))
			}
		}
	}
}

function parsePort(entry: Entry, text: string): number {
	if (!/^\d+$/.test(text) || Number(text) > 65535) {
		throw lineError(entry, 'port')
	}
	return Number(text)
}

function hexBytes(entry: Entry, text: string, message: LineFault): Uint8Array {
	const hex = text.replace(/:/g, '')
	if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
		throw lineError(entry, message)
	}
	const bytes = new Uint8Array(hex.length / 2)
	for (let i = 0; i < bytes.length; i++) {
		bytes[i] = Number.parseInt(hex.slice(i * 2, i * 2 + 2), 16)
	}
	return bytes
}

function decodeAlpnHex(entry: Entry, text: string): string[] {
	const bytes = hexBytes(entry, text, 'tls-alpn')
	const decoder = new TextDecoder('utf-8', { fatal: true })
	const names: string[] = []
	let at = 0
	while (at < bytes.length) {
		const length = bytes[at]
		if (length === 0 || at + 1 + length > bytes.length) {
			throw lineError(entry, 'tls-alpn')
		}
		try {
			names.push(decoder.decode(bytes.subarray(at + 1, at + 1 + length)))
		} catch {
			// The decoder's own words are a library's English: the line is
			// named by its option.
			throw lineError(entry, lineKey('lineNotUtf8', { option: 'tls-alpn' }))
		}
		at += 1 + length
	}
	if (names.length === 0) {
		throw lineError(entry, 'tls-alpn')
	}
	return names
}

function base64Of(bytes: Uint8Array): string {
	let binary = ''
	for (const byte of bytes) {
		binary += String.fromCharCode(byte)
	}
	return btoa(binary)
}

interface Credentials {
	reader: FieldReader
	outbound: Outbound
	entry: Entry
}

const NO_CREDENTIAL: LineFault = { key: 'subscriptions.causeNoCredential' }

function required(entry: Entry, value: string | undefined, message: LineFault): string {
	if (value === undefined || value === '') {
		throw lineError(entry, message)
	}
	return value
}

function readCredentials({ reader, outbound, entry }: Credentials, type: string): void {
	switch (type) {
	case 'shadowsocks': {
		const method = reader.fieldOrNext('encrypt-method', 'method')
		const password = reader.fieldOrNext('password', 'username', 'uuid')
		outbound.method = required(entry, method, NO_CREDENTIAL)
		outbound.password = required(entry, password, NO_CREDENTIAL)
		break
	}
	case 'vmess': {
		const method = reader.fieldOrNext('encrypt-method', 'method') ?? 'auto'
		const uuid = required(entry, reader.fieldOrNext('password', 'username', 'uuid'), NO_CREDENTIAL)
		const alter = reader.field('alterid', 'alter-id') ?? '0'
		if (!/^\d+$/.test(alter)) {
			throw lineError(entry, 'alterId')
		}
		const aead = reader.boolean('vmess-aead')
		outbound.uuid = uuid
		// VMess names its ChaCha20 cipher "chacha20-poly1305"; lists borrow
		// Shadowsocks' "chacha20-ietf-poly1305" for it, which the core refuses.
		outbound.security = method === 'chacha20-ietf-poly1305' ? 'chacha20-poly1305' : method
		outbound.alter_id = aead === false ? 64 : Number(alter)
		break
	}
	case 'http':
	case 'socks': {
		const username = reader.fieldOrNext('username')
		const password = reader.fieldOrNext('password')
		if (username !== undefined) {
			outbound.username = username
		}
		if (password !== undefined) {
			outbound.password = password
		}
		if (type === 'socks') {
			outbound.version = '5'
		}
		break
	}
	case 'vless':
		outbound.uuid = required(entry, reader.fieldOrNext('uuid', 'auth'), NO_CREDENTIAL)
		setIfGiven(outbound, 'flow', reader.field('flow'))
		break
	case 'tuic':
		outbound.uuid = required(entry, reader.fieldOrNext('uuid', 'auth'), NO_CREDENTIAL)
		outbound.password = required(entry, reader.fieldOrNext('password'), lineKey('faultMissing', { option: 'password' }))
		setIfGiven(outbound, 'congestion_control', reader.field('congestion-controller'))
		break
	default: {
		outbound.password = required(entry, reader.fieldOrNext('password', 'auth'), NO_CREDENTIAL)
		if (type === 'hysteria2') {
			for (const [keys, field] of [[['upload-bandwidth', 'up'], 'up_mbps'], [['download-bandwidth', 'down'], 'down_mbps']] as const) {
				const value = reader.field(...keys)
				if (value !== undefined) {
					if (!/^\d+$/.test(value) || Number(value) > 65535) {
						throw lineError(entry, keys[0])
					}
					outbound[field] = Number(value)
				}
			}
		}
	}
	}
}

function setIfGiven(outbound: Outbound, key: string, value: string | undefined): void {
	if (value !== undefined) {
		outbound[key] = value
	}
}

function readEndpoint(entry: Entry, text: string | undefined): { host: string, port: string } {
	const match = text === undefined ? null : ENDPOINT.exec(text)
	if (!match) {
		throw lineError(entry, lineKey('lineNoServer'))
	}
	return { host: match[1] ?? match[2], port: match[3] }
}

// Port hopping ("port-hopping=5000-6000;7044"), its interval in seconds,
// and the obfuscation password written on its own ("salamander-password").
function readHysteria2(reader: FieldReader, entry: Entry, outbound: Outbound): void {
	const hopping = reader.field('port-hopping')
	if (hopping !== undefined) {
		outbound.server_ports = hopping.split(/[;,]/).map(part => part.trim()).filter(part => part !== '').map(part => {
			const [low, high = low] = part.split('-').map(port => parsePort(entry, port.trim()))
			if (low === 0 || low > high) {
				throw lineError(entry, 'port-hopping')
			}
			return `${low}:${high}`
		})
	}
	const interval = reader.field('port-hopping-interval')
	if (interval !== undefined) {
		if (!/^\d+$/.test(interval) || Number(interval) === 0) {
			throw lineError(entry, 'port-hopping-interval')
		}
		outbound.hop_interval = `${Number(interval)}s`
	}
	const salamander = reader.field('salamander-password')
	if (salamander !== undefined) {
		if (outbound.obfs !== undefined || salamander === '') {
			throw lineError(entry, 'salamander-password')
		}
		outbound.obfs = { type: 'salamander', password: salamander }
	}
}

// Parses one node line. The options given that the core has no
// counterpart for go to `dropped` (as written), the node kept without them.
export function parseClientIniNode(entry: Entry, dropped: string[] = []): Outbound {
	const { name, value } = splitNameValue(entry.text)
	const items = splitCommaList(value)
	const parsed = classifyItems(items, entry)
	const left = name.toLowerCase()
	const firstIsEndpoint = parsed.positional.length > 0 && /^(?:\[[^\]]+\]|[^,:[\]]+):\d+$/.test(parsed.positional[0])
	const serverFirst = entry.section === 'server_local' || (KNOWN_PROTOCOLS.has(left) && firstIsEndpoint)
	const reader = new FieldReader(entry, parsed)

	let protocol: string
	let tag: string | undefined
	let host: string
	let portText: string
	if (serverFirst) {
		protocol = left
		tag = reader.field('tag')
		;({ host, port: portText } = readEndpoint(entry, reader.positional()))
	} else {
		protocol = (reader.positional() ?? '').toLowerCase()
		tag = name
		host = reader.positional() ?? ''
		portText = reader.positional() ?? ''
	}
	if (BUILT_IN_POLICIES.has(protocol)) {
		throw lineError(entry, lineKey('lineBuiltInPolicy', { policy: protocol }))
	}
	// The older form of a Shadowsocks line: "custom", then server, port,
	// method, password and the address of the module that once did the
	// encryption, which the core does itself.
	const custom = !serverFirst && protocol === 'custom'
	if (!custom && !KNOWN_PROTOCOLS.has(protocol)) {
		throw lineError(entry, lineKey('lineUnsupportedProtocol', { protocol }))
	}
	let type = custom ? 'shadowsocks' : TYPE_OF[protocol] ?? protocol
	const port = portText === '' ? 0 : parsePort(entry, portText)
	host = host.replace(/^\[(.*)\]$/, '$1')
	if (host === '' || port === 0) {
		throw lineError(entry, lineKey('lineNoServer'))
	}
	if (!tag) {
		throw lineError(entry, lineKey('lineNoName'))
	}
	// ShadowsocksR is written as a shadowsocks line with its own options.
	if (type === 'shadowsocks' && reader.has('ssr-protocol')) {
		throw lineError(entry, lineKey('lineUnsupportedProtocol', { protocol: 'ssr' }))
	}
	const outbound: Outbound = { type, tag, server: host, server_port: port }
	readCredentials({ reader, outbound, entry }, type)
	if (custom) {
		readCustomRest(reader, entry)
	}

	const udpOverTcp = readUdpOverTcp(reader, entry, type, serverFirst)
	if (udpOverTcp) {
		outbound.udp_over_tcp = udpOverTcp
	}

	const tfo = reader.boolean('tfo', 'fast-open')
	if (tfo !== undefined) {
		outbound.tcp_fast_open = tfo
	}
	const udp = reader.boolean('udp', 'udp-relay')
	if (udp === false && type !== 'http') {
		outbound.network = 'tcp'
	}
	const underlying = reader.field('underlying-proxy')
	if (underlying !== undefined) {
		outbound.detour = underlying === 'DIRECT' ? 'direct' : underlying
	}

	let obfs = reader.field('obfs', 'obfs-name')
	if (type === 'hysteria2' && obfs === 'salamander') {
		outbound.obfs = { type: 'salamander', password: required(entry, reader.field('obfs-password'), lineKey('faultMissing', { option: 'obfs-password' })) }
		obfs = undefined
	}
	if (type === 'hysteria2') {
		readHysteria2(reader, entry, outbound)
	}

	let transport = reader.field('transport')
	const ws = reader.boolean('ws')
	if (transport === undefined) {
		if ((type === 'vmess' || type === 'vless') && obfs === 'http') {
			transport = 'http'
		} else if (ws === true || obfs === 'ws' || obfs === 'wss') {
			transport = 'ws'
		}
	}
	transport ??= 'tcp'
	if (!['tcp', 'ws', 'http'].includes(transport)) {
		throw lineError(entry, lineKey('faultUnknownValue', { option: 'transport', value: transport }))
	}

	const tlsGiven = reader.boolean('tls', 'over-tls')
	const tlsByDefault = ['trojan', 'hysteria2', 'tuic', 'anytls'].includes(type)
		|| protocol === 'https' || protocol === 'socks5-tls' || obfs === 'wss' || obfs === 'over-tls'
	const tls = tlsGiven ?? tlsByDefault
	const skipCertVerify = reader.boolean('skip-cert-verify')
	const tlsVerification = reader.boolean('tls-verification')
	const tls13 = reader.boolean('tls13')
	const serverName = reader.field('sni', 'tls-name', 'tls-host')
	const obfsHost = reader.field('obfs-host')
	const hostHeader = reader.field('host')
	const path = reader.field('ws-path', 'path', 'obfs-uri') ?? '/'

	if (type === 'socks' && tls) {
		const uotEnabled = udpOverTcp?.enabled === true
		if (udp === true && !uotEnabled) {
			throw lineError(entry, lineKey('lineSocksTlsUdp'))
		}
		type = 'socks-tls'
		outbound.type = type
		if (!uotEnabled) {
			outbound.network = 'tcp'
		}
	}
	if (transport !== 'tcp' && !['vmess', 'vless', 'trojan', 'shadowsocks'].includes(type)) {
		throw lineError(entry, lineKey('lineTransportForProtocol'))
	}

	let tlsOverride = false
	if (tls) {
		const tlsObject: Record<string, unknown> = {
			enabled: true,
			insecure: skipCertVerify ?? (tlsVerification === undefined ? false : !tlsVerification),
		}
		const name = serverName ?? obfsHost
		if (name !== undefined) {
			tlsObject.server_name = name
		}
		if (tls13 === true && !serverFirst) {
			tlsObject.min_version = '1.3'
		}
		tlsOverride = skipCertVerify === true || tlsVerification === false || serverName !== undefined || tls13 === true
		tlsOverride = readTlsExtras(reader, entry, tlsObject) || tlsOverride
		outbound.tls = tlsObject
	} else if (skipCertVerify !== undefined || tlsVerification !== undefined || tls13 === true || serverName !== undefined) {
		throw lineError(entry, lineKey('lineTlsOptionsWithoutTls'))
	}

	if (obfs !== undefined && !['ws', 'wss', 'over-tls', 'http', 'tls', 'none'].includes(obfs)) {
		throw lineError(entry, lineKey('faultUnknownValue', { option: 'obfs', value: obfs }))
	}

	if (type === 'shadowsocks' && obfs !== undefined && obfs !== 'none') {
		if (obfs === 'over-tls') {
			throw lineError(entry, lineKey('lineShadowsocksTls'))
		}
		if (transport === 'ws') {
			outbound.plugin = 'v2ray-plugin'
			outbound.plugin_opts = `mode=websocket;host=${obfsHost ?? hostHeader ?? host};path=${path}${tls ? ';tls' : ''}`
		} else {
			outbound.plugin = 'obfs-local'
			outbound.plugin_opts = `obfs=${obfs};obfs-host=${obfsHost ?? host};obfs-uri=${path}`
		}
		if (tls && tlsOverride) {
			throw lineError(entry, lineKey('lineV2rayPluginTls'))
		}
		delete outbound.tls
	} else {
		if (type === 'shadowsocks' && (tls || transport !== 'tcp')) {
			throw lineError(entry, lineKey('lineShadowsocksNeedsPlugin'))
		}
		const wsHeaders = reader.field('ws-headers')
		if (transport !== 'tcp') {
			outbound.transport = transportObject(entry, transport, path, hostHeader ?? obfsHost, host, wsHeaders)
		} else {
			if (wsHeaders !== undefined) {
				throw lineError(entry, 'ws-headers')
			}
			if (obfs === 'http' || obfs === 'tls') {
				throw lineError(entry, lineKey('lineObfsForProtocol'))
			}
		}
	}
	reader.leftover()
	dropped.push(...reader.withoutCounterpart())
	return outbound
}

function transportObject(entry: Entry, transport: string, path: string, hostName: string | undefined,
	server: string, wsHeaders: string | undefined): Record<string, unknown> {
	const result: Record<string, unknown> = { type: transport, path }
	if (transport === 'ws') {
		const headers: Record<string, string> = {}
		if (hostName !== undefined) {
			headers.Host = hostName
		}
		if (wsHeaders !== undefined) {
			for (const pair of wsHeaders.split('|')) {
				const colon = pair.indexOf(':')
				if (colon <= 0) {
					throw lineError(entry, 'ws-headers')
				}
				headers[pair.slice(0, colon).trim()] = pair.slice(colon + 1).trim()
			}
		}
		if (Object.keys(headers).length > 0) {
			result.headers = headers
		}
	} else {
		if (wsHeaders !== undefined) {
			throw lineError(entry, 'ws-headers')
		}
		result.host = [hostName ?? server]
	}
	return result
}

// ALPN, uTLS, Reality and the public-key pin; answers whether any was set.
function readTlsExtras(reader: FieldReader, entry: Entry, tls: Record<string, unknown>): boolean {
	let override = false
	const alpn = reader.field('alpn')
	const alpnHex = reader.field('tls-alpn')
	if (alpn !== undefined && alpnHex !== undefined) {
		throw lineError(entry, lineKey('lineDuplicateAlpn'))
	}
	if (alpn !== undefined) {
		tls.alpn = alpn.split(/[;|]/).map(item => item.trim()).filter(item => item !== '')
		override = true
	} else if (alpnHex !== undefined) {
		tls.alpn = decodeAlpnHex(entry, alpnHex)
		override = true
	}
	const fingerprint = reader.field('client-fingerprint')
	if (fingerprint !== undefined) {
		tls.utls = { enabled: true, fingerprint }
		override = true
	}
	const publicKey = reader.field('reality-base64-pubkey', 'public-key')
	const shortId = reader.field('reality-hex-shortid', 'short-id')
	if (publicKey !== undefined) {
		if (!/^[A-Za-z0-9_-]{43}=?$/.test(publicKey) || (shortId !== undefined && !/^(?:[0-9a-fA-F]{2}){0,8}$/.test(shortId))) {
			throw lineError(entry, lineKey('lineRealityKey'))
		}
		tls.reality = { enabled: true, public_key: publicKey.replace(/=$/, ''), short_id: shortId ?? '' }
		tls.utls ??= { enabled: true, fingerprint: 'chrome' }
		override = true
	} else if (shortId !== undefined) {
		throw lineError(entry, lineKey('lineRealityShortId'))
	}
	// A pin of the whole certificate: the core pins public keys only, and
	// the node without it would take certificates the line refuses.
	if (reader.has('server-cert-fingerprint-sha256')) {
		throw lineError(entry, lineKey('faultCertificatePin', { option: 'server-cert-fingerprint-sha256' }))
	}
	const pin = reader.field('tls-pubkey-sha256')
	if (pin !== undefined) {
		const bytes = hexBytes(entry, pin, 'tls-pubkey-sha256')
		if (bytes.length !== 32) {
			throw lineError(entry, 'tls-pubkey-sha256')
		}
		// The pin holds with "insecure" too: the core then checks the key
		// instead of the chain, which is what such a line asks for. Dropping
		// it would leave a node that accepts any certificate.
		tls.certificate_public_key_sha256 = [base64Of(bytes)]
		override = true
	}
	return override
}

// What follows the password of a "custom" line: the module's address,
// which the core has no use for, and one-time authentication, a
// Shadowsocks form the core cannot run, whose servers take no other.
function readCustomRest(reader: FieldReader, entry: Entry): void {
	const next = reader.positional()
	if (next !== undefined && !/^https?:\/\//i.test(next)) {
		throw lineError(entry, lineKey('lineExtraArguments'))
	}
	if (reader.boolean('ota') === true) {
		throw lineError(entry, lineKey('lineOneTimeAuth'))
	}
}

function readUdpOverTcp(reader: FieldReader, entry: Entry, type: string, serverFirst: boolean):
	{ enabled: boolean, version: number } | undefined {
	const value = reader.field('udp-over-tcp')
	if (value === undefined) {
		return undefined
	}
	if (type !== 'shadowsocks' && type !== 'socks') {
		throw lineError(entry, lineKey('lineOptionForProtocol', { option: 'udp-over-tcp' }))
	}
	const versions: Record<string, number> = serverFirst
		? { 'sp.v1': 1, 'sp.v2': 2, 'false': 2 }
		: { 'true': 2, 'false': 2 }
	const version = versions[value]
	if (version === undefined) {
		throw lineError(entry, lineKey('faultUnknownValue', { option: 'udp-over-tcp', value }))
	}
	return { enabled: value !== 'false', version }
}
