import { parseNativeError } from '../nativeError'
import { type KeyWithValues, keyWithValues, literal, serializeMessage } from '../i18n/message'
import { ImportError } from './errors'
import { type ImportNotes, noteNotices } from './importNotes'
import { isObject } from '../isObject'

// What an import leaves out: nodes the core cannot run (named by type, as
// the subscription writes them, and by the option at fault when it is
// known), and lines of a client configuration list that could not be used
// (named by line). The converter answers only what it could convert, so a
// share-link list's left-out links are found by counting its links per
// scheme against the outbounds that came back.

export interface SkippedNode {
	type: string
	name?: string
	// The option at fault and why: "flow: unknown value \"x\"",
	// "fingerprint: not a SHA-256 certificate fingerprint".
	reason?: string
}

export interface SkippedLine {
	line: number
	// The last line of a run of lines left out for the same reason.
	last?: number
	// "unsupported protocol snell", "[General] skip-proxy"
	detail: string
}

export interface SkipReport {
	nodes: SkippedNode[]
	lines: SkippedLine[]
	// What was renamed or left out of a document that imports (importNotes.ts).
	notes?: ImportNotes
}

export function emptySkipReport(): SkipReport {
	return { nodes: [], lines: [] }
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

// The links of `text` that did not come back among `outbounds`, by type.
export function skippedLinks(text: string, outbounds: readonly unknown[]): SkippedNode[] {
	const given = new Map<string, number>()
	for (const line of linkLines(text)) {
		const scheme = LINK.exec(line)?.[1].toLowerCase()
		if (scheme !== undefined && !NOT_NODES.has(scheme)) {
			const type = LINK_TYPES[scheme] ?? scheme
			given.set(type, (given.get(type) ?? 0) + 1)
		}
	}
	for (const outbound of outbounds) {
		const type = isObject(outbound) && typeof outbound.type === 'string' ? outbound.type : ''
		if (given.has(type)) {
			given.set(type, given.get(type)! - 1)
		}
	}
	return [...given].flatMap(([type, left]) => Array.from({ length: Math.max(0, left) }, () => ({ type })))
}

// Networks of the types the core runs that it runs too; a proxy left out
// for another one is named with it ("vmess/kcp").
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

// Why the converter leaves a Clash proxy out, where the proxy shows it:
// published examples carry placeholders ("fingerprint: xxxx", "private-key:
// key") that a user should be told about by name.
function proxyFault(proxy: Record<string, unknown>, type: string): string | undefined {
	const fingerprint = proxy.fingerprint
	if (typeof fingerprint === 'string' && fingerprint !== '') {
		return SHA256_FINGERPRINT.test(fingerprint.replace(/:/g, ''))
			? 'fingerprint: a certificate pin the core cannot check'
			: 'fingerprint: not a SHA-256 certificate fingerprint'
	}
	const key = proxy['private-key']
	if (typeof key === 'string' && key !== '') {
		if (type === 'wireguard' && !isWireguardKey(key)) {
			return 'private-key: cannot be read as a WireGuard key (32 bytes in base64)'
		}
		if (type === 'ssh' && !PEM_KEY.test(key)) {
			return 'private-key: cannot be read as a key (a file name or a placeholder)'
		}
	}
	return undefined
}

// A Clash proxy the converter did not answer for, named by its type.
export function skippedProxy(proxy: unknown): SkippedNode {
	if (!isObject(proxy)) {
		return { type: 'unknown' }
	}
	const name = typeof proxy.name === 'string' ? proxy.name : undefined
	const type = typeof proxy.type === 'string' && proxy.type !== '' ? proxy.type : 'unknown'
	const network = typeof proxy.network === 'string' ? proxy.network : ''
	const label = CORE_NETWORKS.has(network) ? type : `${type}/${network}`
	const reason = proxyFault(proxy, type)
	return { type: label, ...(name === undefined ? {} : { name }), ...(reason === undefined ? {} : { reason }) }
}

// Share-link texts (not the {"proxies": [...]} documents the front end
// writes itself) are counted; an answer that nothing could be converted
// counts as an empty one when links were given, so that the import can say
// which.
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
			report.nodes.push(...skippedLinks(text, outbounds))
		}
		return answer
	}
}

// "ssr (2), snell (1), vless (31: flow: unknown value \"x\")": each type
// once for each reason, in order of first appearance.
export function skippedTypesText(nodes: readonly SkippedNode[]): string {
	const counts = new Map<string, { type: string, reason?: string, count: number }>()
	for (const node of nodes) {
		const key = JSON.stringify([node.type, node.reason ?? ''])
		const entry = counts.get(key) ?? { type: node.type, reason: node.reason, count: 0 }
		entry.count += 1
		counts.set(key, entry)
	}
	return [...counts.values()].map(({ type, reason, count }) =>
		reason === undefined ? `${type} (${count})` : `${type} (${count}: ${reason})`).join(', ')
}

// "line 3: [General] skip-proxy; lines 40-52: section [mitm]"
export function skippedLinesText(lines: readonly SkippedLine[]): string {
	return lines.map(({ line, last, detail }) =>
		`${last === undefined || last === line ? `line ${line}` : `lines ${line}-${last}`}: ${detail}`).join('; ')
}

// The notices of what an import left out: the nodes by type, the lines of
// a client configuration list by line.
export function skipNotices(report: SkipReport): KeyWithValues[] {
	const notices: KeyWithValues[] = []
	if (report.nodes.length > 0) {
		notices.push(keyWithValues('subscriptions.skippedNodes',
			{ count: report.nodes.length, types: literal(skippedTypesText(report.nodes)) }))
	}
	if (report.lines.length > 0) {
		notices.push(keyWithValues('subscriptions.skippedLines',
			{ count: report.lines.length, lines: literal(skippedLinesText(report.lines)) }))
	}
	notices.push(...noteNotices(report.notes))
	return notices
}

// The refusal of an import in which nothing usable is left.
export function noUsableNodes(report: SkipReport): ImportError {
	const parts = [skippedTypesText(report.nodes), skippedLinesText(report.lines)].filter(part => part !== '')
	return new ImportError(serializeMessage(keyWithValues('error.subscriptionNoUsableNodes', { types: literal(parts.join('; ')) })))
}
