import { type KeyWithValues, keyWithValues, literal } from '../i18n/message'
import { isObject } from '../isObject'

// One line of a share-link list read the way the converter reads it, for
// what the converter does not say: why it left a link out (a transport or
// a VLESS encryption the core lacks, ECH looked up by a query, a
// certificate pin, or a link that names no reachable node at all), where
// the node it made is (to find it among the converter's answer), and what
// it dropped silently (REALITY's post-quantum check). The converter's own
// rules are in tools/converter/README.md; this reading follows them and
// decides nothing on its own: the converter's answer is what imports.

export interface LinkReading {
	// The outbound type the scheme becomes ("ss" is "shadowsocks").
	type: string
	// Where the node is, as the converter writes its `server` and
	// `server_port`; absent when the link does not tell.
	server?: string
	port?: number
	// Why the converter leaves the link out, as the link shows it.
	cause?: KeyWithValues
	// The link names no node that could be reached (no port, a server that
	// is no host name or address, no user ID); `cause` says which.
	malformed?: boolean
	// A REALITY link's `pqv`: a post-quantum check of the server the core
	// has no counterpart for, run without.
	pqv?: boolean
	// The node's name as the link gives it (the fragment, a VMess link's
	// "ps"), so that what is left out can be named as the list names it.
	name?: string
}

// The outbound type each share-link scheme becomes.
const LINK_TYPES: Readonly<Record<string, string>> = {
	ss: 'shadowsocks',
	vmess: 'vmess',
	vless: 'vless',
	trojan: 'trojan',
	anytls: 'anytls',
	hysteria: 'hysteria',
	hysteria2: 'hysteria2',
	hy2: 'hysteria2',
	tuic: 'tuic',
	socks: 'socks',
	socks5: 'socks',
	socks5h: 'socks',
	ssh: 'ssh',
	wireguard: 'wireguard',
	wg: 'wireguard',
}

// Web addresses in a link list are advertisements or notes, not nodes.
const NOT_NODES = new Set(['http', 'https'])
const LINK = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//

const cause = (key: string, values: Record<string, string> = {}): KeyWithValues =>
	keyWithValues(`subscriptions.${key}`, Object.fromEntries(Object.entries(values).map(([name, value]) => [name, literal(value)])))

export const BAD_PORT = cause('causeBadPort')
export const BAD_SERVER = cause('causeBadServer')
const NO_CREDENTIAL = cause('causeNoCredential')
const UNREADABLE = cause('causeUnreadable')
export const VLESS_ENCRYPTION = cause('causeVlessEncryption')
export const ECH_QUERY = cause('causeEchQuery')

// ---- Reading the pieces, as the converter does ---------------------------

// %XX decoded as bytes and the bytes as UTF-8; a malformed %XX is kept as
// written and '+' stays.
const PERCENT_RUN = /(?:%[0-9A-Fa-f]{2})+/g
const utf8 = new TextDecoder()

export function percentDecode(text: string): string {
	return text.includes('%')
		? text.replace(PERCENT_RUN, run => utf8.decode(Uint8Array.from(run.slice(1).split('%'), byte => parseInt(byte, 16))))
		: text
}

// Standard or URL-safe base64, padding optional, white space ignored.
export function decodeBase64Lenient(text: string): string | undefined {
	const compact = text.replace(/\s+/g, '')
	if (!/^[A-Za-z0-9+/_-]*={0,2}$/.test(compact)) {
		return undefined
	}
	const digits = compact.replace(/=+$/, '').replace(/-/g, '+').replace(/_/g, '/')
	if (digits.length % 4 === 1) {
		return undefined
	}
	try {
		const binary = atob(digits + '='.repeat((4 - digits.length % 4) % 4))
		return new TextDecoder().decode(Uint8Array.from(binary, char => char.charCodeAt(0)))
	} catch {
		return undefined
	}
}

interface ShareUrl {
	userinfo: string
	host: string
	port: string
	query: Array<[string, string]>
	fragment: string
}

// scheme://userinfo@host:port/path?query#fragment; undefined without an
// authority.
function splitShareUrl(link: string): ShareUrl | undefined {
	let rest = link.slice(link.indexOf('://') + 3)
	let fragment = ''
	const hash = rest.indexOf('#')
	if (hash >= 0) {
		fragment = percentDecode(rest.slice(hash + 1))
		rest = rest.slice(0, hash)
	}
	const query: Array<[string, string]> = []
	const mark = rest.indexOf('?')
	if (mark >= 0) {
		for (const pair of rest.slice(mark + 1).split('&')) {
			if (pair !== '') {
				const eq = pair.indexOf('=')
				query.push(eq < 0 ? [percentDecode(pair), ''] : [percentDecode(pair.slice(0, eq)), percentDecode(pair.slice(eq + 1))])
			}
		}
		rest = rest.slice(0, mark)
	}
	const slash = rest.indexOf('/')
	const authority = slash >= 0 ? rest.slice(0, slash) : rest
	if (authority === '') {
		return undefined
	}
	const at = authority.lastIndexOf('@')
	const userinfo = at >= 0 ? authority.slice(0, at) : ''
	const hostPort = at >= 0 ? authority.slice(at + 1) : authority
	const place = splitHostPort(hostPort)
	return place && { userinfo, ...place, query, fragment }
}

function splitHostPort(hostPort: string): { host: string, port: string } | undefined {
	if (hostPort.startsWith('[')) {
		const close = hostPort.indexOf(']')
		const after = hostPort.slice(close + 1)
		if (close < 0 || (after !== '' && !after.startsWith(':'))) {
			return undefined
		}
		return { host: hostPort.slice(1, close), port: after.slice(1) }
	}
	const colon = hostPort.lastIndexOf(':')
	if (colon >= 0 && hostPort.indexOf(':') !== colon) {
		// A bare IPv6 address: no port can be told apart.
		return { host: hostPort, port: '' }
	}
	return colon < 0
		? { host: percentDecode(hostPort), port: '' }
		: { host: percentDecode(hostPort.slice(0, colon)), port: hostPort.slice(colon + 1) }
}

function param(url: ShareUrl, ...names: string[]): string {
	for (const name of names) {
		const found = url.query.find(([key]) => key === name)
		if (found) {
			return found[1]
		}
	}
	return ''
}

const hasParam = (url: ShareUrl, name: string) => url.query.some(([key]) => key === name)
const isTruthy = (value: string) => ['1', 'true', 'yes'].includes(value.toLowerCase())

export function parsePort(text: string): number | undefined {
	return /^\d{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535 ? Number(text) : undefined
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/

function isIpv6(text: string): boolean {
	if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) {
		return false
	}
	try {
		return new URL(`http://[${text}]/`).hostname !== ''
	} catch {
		return false
	}
}

// A host name (labels of letters, digits, '-' and '_', or of characters
// beyond ASCII, each 1-63 bytes, 253 at most, a final dot allowed) or an
// address: what the import's look at the nodes takes for a server
// (config_policy/outbound_schema.cpp reads it the same way).
export function isDialHost(host: string): boolean {
	if (IPV4.test(host) || isIpv6(host)) {
		return true
	}
	const name = host.endsWith('.') ? host.slice(0, -1) : host
	const bytes = new TextEncoder().encode(name).length
	if (name === '' || bytes > 253) {
		return false
	}
	return name.split('.').every(label => label !== '' && new TextEncoder().encode(label).length <= 63
		&& /^(?:[A-Za-z0-9_-]|[^\p{ASCII}])+$/u.test(label))
}

// ---- What each kind of link asks for -------------------------------------

const TRANSPORTS = new Set(['', 'tcp', 'raw', 'ws', 'websocket', 'grpc', 'http', 'h2', 'httpupgrade', 'quic'])

export function transportCause(network: string): KeyWithValues | undefined {
	return TRANSPORTS.has(network) ? undefined : cause('causeTransport', { transport: network })
}

function isEchConfig(text: string): boolean {
	const bytes = decodeBase64Bytes(text)
	return bytes !== undefined && bytes.length >= 6 && bytes[0] * 256 + bytes[1] === bytes.length - 2
}

function decodeBase64Bytes(text: string): Uint8Array | undefined {
	const digits = text.replace(/=+$/, '').replace(/-/g, '+').replace(/_/g, '/')
	if (!/^[A-Za-z0-9+/]*$/.test(digits) || digits.length % 4 === 1) {
		return undefined
	}
	try {
		return Uint8Array.from(atob(digits + '='.repeat((4 - digits.length % 4) % 4)), char => char.charCodeAt(0))
	} catch {
		return undefined
	}
}

// What a link's TLS settings ask for that the core lacks.
function tlsCause(url: ShareUrl): KeyWithValues | undefined {
	if (hasParam(url, 'pinSHA256') || hasParam(url, 'pcs')) {
		return cause('causeCertificatePin')
	}
	if (hasParam(url, 'ech')) {
		const ech = param(url, 'ech')
		if (!isTruthy(ech) && !isEchConfig(ech) && !['', '0', 'false'].includes(ech.toLowerCase())) {
			return ECH_QUERY
		}
	}
	return undefined
}

// Where the node is, or why it cannot be reached.
function placed(type: string, server: string, portText: string): LinkReading {
	const port = parsePort(portText)
	const reading: LinkReading = { type, server, ...(port === undefined ? {} : { port }) }
	if (port === undefined) {
		return { ...reading, malformed: true, cause: BAD_PORT }
	}
	if (!isDialHost(server)) {
		return { ...reading, malformed: true, cause: BAD_SERVER }
	}
	return reading
}

const withCause = (reading: LinkReading, found: KeyWithValues | undefined): LinkReading =>
	reading.cause !== undefined || found === undefined ? reading : { ...reading, cause: found }

// Collectors hand out VMess and VLESS links under the "ss" scheme: a
// VLESS link's UUID where the base64 of "method:password" would be, a VMess
// link's base64 JSON where the legacy base64 of the node would be. The
// converter reads each as the link it is; a credential that decodes to no
// method name is no Shadowsocks link.
const UUID_TEXT = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i
const METHOD_NAME = /^[A-Za-z0-9._-]+$/
const NOT_SHADOWSOCKS = cause('causeNotShadowsocks')

function readShadowsocks(link: string): LinkReading {
	const type = 'shadowsocks'
	const body = link.slice(link.indexOf('://') + 3)
	const head = body.split(/[#?]/, 1)[0]
	if (!head.includes('@')) {
		const decoded = decodeBase64Lenient(percentDecode(head.replace(/\/+$/, '')))
		if (decoded?.trim().startsWith('{')) {
			return readVmess(`vmess://${body}`)
		}
		const at = decoded?.lastIndexOf('@') ?? -1
		if (decoded === undefined || at < 0 || !decoded.slice(0, at).includes(':')) {
			return { type, malformed: true, cause: UNREADABLE }
		}
		const place = splitLegacyHostPort(decoded.slice(at + 1))
		return place ? placed(type, place.host, place.port) : { type, malformed: true, cause: BAD_PORT }
	}
	const url = splitShareUrl(link)
	if (!url) {
		return { type, malformed: true, cause: UNREADABLE }
	}
	if (UUID_TEXT.test(percentDecode(url.userinfo))) {
		return readAuthorityLink(`vless://${body}`, 'vless')
	}
	let userinfo = percentDecode(url.userinfo)
	if (!userinfo.includes(':')) {
		userinfo = decodeBase64Lenient(userinfo) ?? ''
	}
	const colon = userinfo.indexOf(':')
	const reading = placed(type, url.host, url.port)
	if (colon <= 0 || colon === userinfo.length - 1) {
		return withCause({ ...reading, malformed: true }, NO_CREDENTIAL)
	}
	if (!METHOD_NAME.test(userinfo.slice(0, colon)) || userinfo.includes('\uFFFD')) {
		return withCause({ ...reading, malformed: true }, NOT_SHADOWSOCKS)
	}
	const plugin = param(url, 'plugin').split(';', 1)[0]
	const known = ['', 'obfs-local', 'simple-obfs', 'obfs', 'v2ray-plugin']
	return withCause(reading, known.includes(plugin) ? undefined : cause('causePlugin', { plugin }))
}

function splitLegacyHostPort(text: string): { host: string, port: string } | undefined {
	if (text.startsWith('[')) {
		const close = text.indexOf(']:')
		return close < 0 ? undefined : { host: text.slice(1, close), port: text.slice(close + 2) }
	}
	const colon = text.lastIndexOf(':')
	return colon < 0 ? undefined : { host: text.slice(0, colon), port: text.slice(colon + 1) }
}

// vmess JSON members are texts or numbers, as the tool that wrote them did.
function member(document: Record<string, unknown>, name: string): string {
	const value = document[name]
	return typeof value === 'string' ? value : typeof value === 'number' || typeof value === 'boolean' ? String(value) : ''
}

function readVmess(link: string): LinkReading {
	const type = 'vmess'
	const body = link.slice(link.indexOf('://') + 3).split('#', 1)[0]
	let document: unknown
	try {
		document = JSON.parse(decodeBase64Lenient(body) ?? '')
	} catch {
		document = undefined
	}
	if (!isObject(document)) {
		return { type, malformed: true, cause: UNREADABLE }
	}
	const reading = placed(type, member(document, 'add'), member(document, 'port'))
	if (member(document, 'id') === '') {
		return withCause({ ...reading, malformed: true }, NO_CREDENTIAL)
	}
	return withCause(reading, transportCause(member(document, 'net')))
}

// The links whose authority carries a user ID or a password.
function readAuthorityLink(link: string, type: string): LinkReading {
	const url = splitShareUrl(link)
	if (!url) {
		return { type, malformed: true, cause: UNREADABLE }
	}
	if (type === 'hysteria2' || type === 'hysteria' || type === 'tuic') {
		return readQuicLink(url, type)
	}
	const reading = placed(type, url.host, url.port)
	if (percentDecode(url.userinfo) === '') {
		return withCause({ ...reading, malformed: true }, NO_CREDENTIAL)
	}
	const encryption = param(url, 'encryption')
	const vlessEncryption = type === 'vless' && encryption !== '' && encryption !== 'none'
	const found = vlessEncryption ? VLESS_ENCRYPTION : tlsCause(url)
		?? (type === 'anytls' ? undefined : transportCause(param(url, 'type')))
	const pqv = type === 'vless' && param(url, 'security') === 'reality' && param(url, 'pqv') !== ''
	return { ...withCause(reading, found), ...(pqv ? { pqv } : {}) }
}

function readQuicLink(url: ShareUrl, type: string): LinkReading {
	const hopping = /[,-]/.test(url.port)
	const port = url.port === '' && type === 'hysteria2' ? '443' : hopping ? url.port.split(/[,:-]/, 1)[0].trim() : url.port
	const reading = placed(type, url.host, port)
	if (type === 'tuic') {
		const userinfo = percentDecode(url.userinfo)
		const colon = userinfo.indexOf(':')
		if (userinfo === '' || colon === 0) {
			return withCause({ ...reading, malformed: true }, NO_CREDENTIAL)
		}
		// Version 5, which the core speaks, needs the UUID; version 4 gives
		// a token alone.
		if (colon < 0) {
			return withCause(reading, cause('causeTuicVersion4'))
		}
	}
	return withCause(reading, tlsCause(url))
}

function readPlainLink(link: string, type: string): LinkReading {
	const url = splitShareUrl(link)
	if (!url) {
		return { type, malformed: true, cause: UNREADABLE }
	}
	return placed(type, url.host, url.port === '' && type === 'ssh' ? '22' : url.port)
}

// A line of a link list, or undefined for a line that is no node link (a
// web address, a note).
function readLinkOfType(line: string, type: string): LinkReading {
	switch (type) {
	case 'shadowsocks':
		return readShadowsocks(line)
	case 'vmess':
		return readVmess(line)
	case 'vless': case 'trojan': case 'anytls': case 'hysteria': case 'hysteria2': case 'tuic':
		return readAuthorityLink(line, type)
	case 'socks': case 'ssh': case 'wireguard':
		return readPlainLink(line, type)
	default:
		return { type }
	}
}

// Names hold no control characters and stay short: a broken link's
// fragment is shown to the user as written otherwise.
const MAX_NAME = 120

function linkName(line: string, type: string): string | undefined {
	let name = ''
	const hash = line.indexOf('#')
	if (hash >= 0) {
		try {
			name = percentDecode(line.slice(hash + 1))
		} catch {
			name = ''
		}
	} else if (type === 'vmess') {
		try {
			const document: unknown = JSON.parse(decodeBase64Lenient(line.slice(line.indexOf('://') + 3)) ?? '')
			name = isObject(document) ? member(document, 'ps') : ''
		} catch {
			name = ''
		}
	}
	// eslint-disable-next-line no-control-regex
	const clean = name.replace(/[\u0000-\u001f\u007f\ufffd]+/g, ' ').trim()
	return clean === '' ? undefined : Array.from(clean).slice(0, MAX_NAME).join('')
}

export function readShareLink(line: string): LinkReading | undefined {
	const scheme = LINK.exec(line)?.[1].toLowerCase()
	if (scheme === undefined || NOT_NODES.has(scheme)) {
		return undefined
	}
	const type = LINK_TYPES[scheme] ?? scheme
	const reading = readLinkOfType(line, type)
	const name = linkName(line, type)
	return name === undefined ? reading : { ...reading, name }
}
