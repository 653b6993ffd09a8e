import { refused } from './errors'
import { isObject } from '../isObject'

// Legacy DNS servers (a text `address`, no `type`) → typed servers, rcode
// servers → predefined rules, the fakeip block → a fakeip server.

const NOT_SING_BOX = 'error.subscriptionNotSingBox'

const RCODES: Record<string, string> = {
	success: 'NOERROR',
	format_error: 'FORMERR',
	server_failure: 'SERVFAIL',
	name_error: 'NXDOMAIN',
	not_implemented: 'NOTIMP',
	refused: 'REFUSED',
}

const SCHEME_TYPES: Record<string, string> = {
	udp: 'udp', tcp: 'tcp', tls: 'tls', dot: 'tls', quic: 'quic', doq: 'quic',
	https: 'https', doh: 'https', h3: 'h3', http3: 'h3',
}
const DEFAULT_PORTS: Record<string, number> = { udp: 53, tcp: 53, tls: 853, quic: 853, https: 443, h3: 443 }

type Server = Record<string, unknown>

function isIpLiteral(host: string): boolean {
	return /^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.includes(':')
}

function splitHostPort(text: string): { host: string, port?: string } {
	const bracketed = /^\[([^\]]*)\](?::(\d*))?$/.exec(text)
	if (bracketed) {
		return { host: bracketed[1], port: bracketed[2] }
	}
	const colons = text.split(':').length - 1
	if (colons === 1) {
		const [host, port] = text.split(':')
		return { host, port }
	}
	return { host: text }
}

export function parseLegacyDnsAddress(address: string, tag?: string, detour?: string, resolver?: string): Server | undefined {
	const text = address.trim()
	if (text === '') {
		return undefined
	}
	const lower = text.toLowerCase()
	if (lower === 'local' || lower === 'system' || lower === 'local://') {
		return withTag({ type: 'local' }, tag)
	}
	let type = 'udp'
	let rest = text
	const schemeEnd = text.indexOf('://')
	if (schemeEnd >= 0) {
		const scheme = lower.slice(0, schemeEnd)
		rest = text.slice(schemeEnd + 3)
		if (scheme === 'dhcp') {
			const name = rest.replace(/\//g, '')
			const server: Server = withTag({ type: 'dhcp' }, tag)
			if (name !== '' && name !== 'auto') {
				server.interface = name
			}
			return server
		}
		const mapped = SCHEME_TYPES[scheme]
		if (mapped === undefined) {
			return undefined
		}
		type = mapped
	}
	rest = rest.split('#')[0]
	const pathStart = [rest.indexOf('/'), rest.indexOf('?')].filter(at => at >= 0)
	const cut = pathStart.length > 0 ? Math.min(...pathStart) : rest.length
	let path = rest.slice(cut)
	let authority = rest.slice(0, cut)
	const at = authority.lastIndexOf('@')
	if (at >= 0) {
		authority = authority.slice(at + 1)
	}
	if (path.startsWith('?')) {
		path = `/dns-query${path}`
	}
	const { host, port } = splitHostPort(authority)
	if (host === '') {
		return undefined
	}
	const server: Server = withTag({ type }, tag)
	server.server = host
	if (port !== undefined && port !== '' && Number(port) !== DEFAULT_PORTS[type]) {
		server.server_port = Number(port)
	}
	if ((type === 'https' || type === 'h3') && path !== '' && path !== '/dns-query' && path !== '/') {
		server.path = path
	}
	if (detour !== undefined) {
		server.detour = detour
	}
	if (!isIpLiteral(host) && detour === undefined && resolver !== undefined) {
		server.domain_resolver = resolver
	}
	return server
}

function withTag(server: Server, tag: string | undefined): Server {
	return tag === undefined ? server : { type: server.type, tag, ...server }
}

function optionalText(value: unknown): string | undefined {
	return typeof value === 'string' ? value : undefined
}

// The longest piece of a left-out DNS rule quoted back in its notice.
const QUOTED_RULE_LENGTH = 160

// The rule as the document wrote it (its place in the list may have moved:
// rules on DNS outbounds went before).
function quotedRule(rule: Record<string, unknown>): string {
	const text = JSON.stringify(rule)
	return text.length > QUOTED_RULE_LENGTH ? `${text.slice(0, QUOTED_RULE_LENGTH)}…` : text
}

const isAny = (outbound: unknown) => outbound === 'any' || (Array.isArray(outbound) && outbound.every(name => name === 'any'))

// DNS rules that match the outbound a query comes from are left out: the
// core has no such matcher. One for every outbound ("any": the nodes'
// servers are looked up there) goes without a word, since the
// configuration the client builds looks the nodes' servers up directly;
// one for a named outbound (`{"outbound": "PROXY", "server":
// "dns_proxy"}`) sends that outbound's lookups elsewhere, which is lost,
// so it is answered, quoted.
export function leaveOutOutboundDnsRules(config: Record<string, unknown>): string[] {
	const dns = config.dns
	if (!isObject(dns) || !Array.isArray(dns.rules)) {
		return []
	}
	const dropped: string[] = []
	dns.rules = dns.rules.filter((rule: unknown) => {
		if (!isObject(rule) || !('outbound' in rule)) {
			return true
		}
		if (!isAny(rule.outbound)) {
			dropped.push(quotedRule(rule))
		}
		return false
	})
	return dropped
}

// Answers the DNS rules left out, each quoted.
export function upgradeLegacyDns(config: Record<string, unknown>): string[] {
	const dropped: string[] = []
	const dns = config.dns
	if (!isObject(dns)) {
		return dropped
	}
	delete dns.independent_cache
	const servers = Array.isArray(dns.servers) ? dns.servers : []
	const legacy = servers.some(server => isObject(server) && typeof server.address === 'string' && server.type === undefined)
	if (!legacy && !isObject(dns.fakeip)) {
		return dropped
	}
	const fakeip = isObject(dns.fakeip) ? dns.fakeip : {}
	const inet4 = optionalText(fakeip.inet4_range) ?? '198.18.0.0/15'
	const inet6 = optionalText(fakeip.inet6_range) ?? 'fc00::/18'

	const rcodes = new Map<string, string>()
	servers.forEach((server, index) => {
		if (isObject(server) && server.type === undefined && typeof server.address === 'string'
			&& /^rcode:\/\//i.test(server.address)) {
			const code = RCODES[server.address.slice('rcode://'.length).toLowerCase()]
			if (code === undefined) {
				throw refused(NOT_SING_BOX)
			}
			rcodes.set(typeof server.tag === 'string' ? server.tag : String(index), code)
		}
	})
	if (Array.isArray(dns.rules)) {
		const rules: unknown[] = []
		dns.rules.forEach((rule: unknown) => {
			if (!isObject(rule) || typeof rule.server !== 'string' || !rcodes.has(rule.server)) {
				rules.push(rule)
				return
			}
			// A rule that sets options for its queries and goes on to the next
			// rule has no server to name: whether the code server was meant
			// to answer them or only the options to hold cannot be told, so
			// the rule is left out and named.
			if (rule.action === 'route-options') {
				dropped.push(quotedRule(rule))
				return
			}
			if (rule.action !== undefined && rule.action !== 'route') {
				throw refused(NOT_SING_BOX)
			}
			const { server, ...rest } = rule
			rules.push({ ...rest, action: 'predefined', rcode: rcodes.get(server) })
		})
		dns.rules = rules
	}
	const first = servers.find(isObject)
	const finalServer = optionalText(dns.final) ?? (first && typeof first.tag === 'string' ? first.tag : '0')
	if (rcodes.has(finalServer)) {
		dns.rules = [...(Array.isArray(dns.rules) ? dns.rules : []), { action: 'predefined', rcode: rcodes.get(finalServer) }]
		delete dns.final
	}
	const rebuilt: Server[] = []
	for (const server of servers) {
		if (!isObject(server)) {
			continue
		}
		if (server.type !== undefined || typeof server.address !== 'string') {
			rebuilt.push(server)
			continue
		}
		if (/^rcode:\/\//i.test(server.address)) {
			continue
		}
		const tag = optionalText(server.tag)
		if (server.address.trim().toLowerCase() === 'fakeip') {
			rebuilt.push({ type: 'fakeip', ...(tag === undefined ? {} : { tag }), inet4_range: inet4, inet6_range: inet6 })
			continue
		}
		const parsed = parseLegacyDnsAddress(server.address, tag, optionalText(server.detour), optionalText(server.address_resolver))
		if (!parsed) {
			throw refused(NOT_SING_BOX)
		}
		rebuilt.push(parsed)
	}
	dns.servers = rebuilt
	delete dns.fakeip
	return dropped
}
