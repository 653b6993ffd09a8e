import { type KeyWithValues, type Literal, parseMessageText } from '../i18n/message'
import { isObject } from '../isObject'
import { ImportError, refused, unsupportedPart } from '../subscription/errors'
import { MAX_PROVIDER_INTERVAL } from '../subscription/limits'
import { freeName, type RenamedNode } from '../subscription/importNotes'
import { noUsableNodes, type SkippedLine } from '../subscription/skipped'
import { hasControls, withoutControls } from '../subscription/controlNames'
import { classifyItems, collectEntries, type Entry, lineError, lineKey, splitCommaList, splitNameValue } from './fields'
import { KNOWN_PROTOCOLS, type Outbound, parseClientIniNode } from './node'
import { isWireguardLine, type Mapping, parseWireguardLine, wireguardSections, type WireguardSections } from './wireguard'

// Client configuration lists: recognition and the walk that turns one into
// the outbounds of its node lines plus a Clash-shaped source document
// (groups, rules and remote resources as providers).

export type ClashDocument = Record<string, unknown>

export interface ClientIniResult {
	source: ClashDocument
	outbounds: Outbound[]
	// WireGuard lines as Clash proxies (also among the source's proxies),
	// for the converter to turn into the core's endpoints.
	wireguard: Mapping[]
	// Lines left out: node lines that could not be used, options and
	// lines of groups and rules.
	skipped: SkippedLine[]
	// The names of the node lines left out, so that groups leave them out.
	skippedNames: string[]
	// Node lines whose name an earlier node line has, with the name each got.
	renamed: RenamedNode[]
	// Node lines whose name held control characters, as it was cleaned.
	cleaned: RenamedNode[]
	// The sections of the client's own settings, left out.
	settings: ClientSettings[]
}

export interface ClientSettings {
	section: string
	count: number
}

const SECTIONS = /^\s*\[(proxy|server_local|server_remote|filter_remote|proxy group|proxy-group|policy|general)\]\s*$/i
const NAME_FIRST = /^[^=]+?\s*=\s*(ss|shadowsocks|vmess|trojan|vless|http|https|socks5|socks5-tls|hysteria2|hy2|tuic|tuic-v5|anytls|wireguard|custom)\s*,/i
const SERVER_FIRST = /^\s*(shadowsocks|vmess|trojan|vless|http|socks5|hysteria2|tuic|anytls)=[^,\s]+:\d+\s*,/i
const COMMENT = /^\s*(#|;|\/\/)/

export function isClientIni(text: string): boolean {
	for (const line of text.replace(/^\uFEFF/, '').split(/\r?\n/)) {
		if (line.trim() === '' || COMMENT.test(line)) {
			continue
		}
		if (SECTIONS.test(line) || NAME_FIRST.test(line.trim()) || SERVER_FIRST.test(line)) {
			return true
		}
	}
	return false
}

const RULE_KEYWORDS: Record<string, string> = {
	'host': 'DOMAIN',
	'host-suffix': 'DOMAIN-SUFFIX',
	'host-keyword': 'DOMAIN-KEYWORD',
	'host-wildcard': 'DOMAIN-WILDCARD',
	'ip6-cidr': 'IP-CIDR6',
	'dest-port': 'DST-PORT',
	'source-port': 'SRC-PORT',
	'source-ip': 'SRC-IP-CIDR',
	'final': 'MATCH',
}
const FLAGS = new Set(['no-resolve', 'src'])
// Rejections these lists write that the core answers as a plain reject:
// without dropping the connection, or with an empty image.
const PLAIN_REJECTS = new Set(['REJECT-NO-DROP', 'REJECT-TINYGIF', 'REJECT-IMG', 'REJECT-DICT', 'REJECT-ARRAY']
	.flatMap(policy => [policy, policy.toLowerCase()]))
// "PROTOCOL,UDP", also as a condition of AND, OR and NOT: the network the
// core matches by.
const NETWORK_PROTOCOL = /(^|\()\s*protocol\s*,\s*(tcp|udp)\s*(?=,|\)|$)/gi

// A rule line in Clash keywords, fields joined without spaces.
export function normalizeClientRule(line: string): string {
	const fields = line.replace(NETWORK_PROTOCOL, (_, before: string, network: string) => `${before}NETWORK,${network.toUpperCase()}`)
		.split(',').map(field => field.trim())
	const keyword = fields[0].toLowerCase()
	fields[0] = RULE_KEYWORDS[keyword] ?? fields[0].toUpperCase()
	let policy = fields.length - 1
	while (policy > 0 && FLAGS.has(fields[policy].toLowerCase())) {
		policy--
	}
	if (policy > 0 && ['direct', 'reject', 'reject-drop'].includes(fields[policy])) {
		fields[policy] = fields[policy].toUpperCase()
	} else if (policy > 0 && PLAIN_REJECTS.has(fields[policy])) {
		fields[policy] = 'REJECT'
	}
	return fields.join(',')
}

interface Providers {
	nodes: Map<string, Record<string, unknown>>
	rules: Map<string, Record<string, unknown>>
	displayTags: Map<string, string>
}

function webUrl(text: string): string | undefined {
	try {
		const url = new URL(text)
		return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : undefined
	} catch {
		return undefined
	}
}

const REMOTE_FIELDS = new Set(['tag', 'enabled', 'update-interval', 'force-policy', 'img-url'])
const DEFAULT_REMOTE_INTERVAL = 86_400

// One remote resource; answers its provider name, or undefined when disabled.
function addRemote(providers: Providers, urlText: string, fields: Map<string, string>, holdsNodes: boolean): string | undefined {
	const enabled = fields.get('enabled')
	if (enabled !== undefined && enabled !== 'true' && enabled !== 'false') {
		throw unsupportedPart('subscriptions.refusalRemoteEnabled')
	}
	if (enabled === 'false') {
		return undefined
	}
	const url = webUrl(urlText)
	if (url === undefined) {
		throw unsupportedPart('subscriptions.refusalRemoteUrl')
	}
	for (const key of fields.keys()) {
		if (!REMOTE_FIELDS.has(key)) {
			throw unsupportedPart('subscriptions.refusalRemoteOption', { option: key })
		}
	}
	let interval = DEFAULT_REMOTE_INTERVAL
	const intervalText = fields.get('update-interval')
	if (intervalText !== undefined) {
		const value = /^-?\d+$/.test(intervalText) ? Number(intervalText) : Number.NaN
		if (!Number.isSafeInteger(value) || value > MAX_PROVIDER_INTERVAL) {
			throw unsupportedPart('subscriptions.refusalRemoteInterval')
		}
		interval = Math.max(0, value)
	}
	const map = holdsNodes ? providers.nodes : providers.rules
	const name = `quenmoor-${holdsNodes ? 'nodes' : 'rules'}-${map.size + 1}`
	map.set(name, { type: 'http', url, interval })
	if (holdsNodes) {
		providers.displayTags.set(name, fields.get('tag') ?? name)
	}
	return name
}

function remoteEntry(providers: Providers, entry: Entry, holdsNodes: boolean): string | undefined {
	const items = splitCommaList(entry.text)
	const url = items.shift() ?? ''
	const parsed = classifyItems(items, entry)
	if (parsed.positional.length > 0) {
		throw lineError(entry, lineKey('lineRemoteArguments'))
	}
	const name = addRemote(providers, url, parsed.fields, holdsNodes)
	if (name !== undefined && !holdsNodes) {
		const provider = providers.rules.get(name)!
		provider.behavior = 'classical'
		provider.format = 'quantumult'
		const force = parsed.fields.get('force-policy')
		if (force !== undefined) {
			provider['force-policy'] = force
		}
	}
	return name
}

const GROUP_TYPES: Record<string, string> = {
	'static': 'select',
	'url-latency-benchmark': 'url-test',
	'available': 'fallback',
	'round-robin': 'load-balance',
}

const CARRIED_GROUP_TYPES = new Set(['select', 'url-test', 'fallback', 'load-balance'])

function groupLine(providers: Providers, entry: Entry, skipped: SkippedLine[]): Record<string, unknown> {
	const { name: left, value } = splitNameValue(entry.text)
	const items = splitCommaList(value)
	const first = items.shift() ?? ''
	const [rawType, name] = entry.section === 'policy' ? [left, first] : [first, left]
	const type = GROUP_TYPES[rawType.toLowerCase()] ?? rawType
	const group: Record<string, unknown> = { name, type }
	// A group of a kind the core has none of (one chosen by the network
	// joined, say) is left out whole by the conversion: its options and
	// members need no reading.
	if (!CARRIED_GROUP_TYPES.has(type)) {
		return group
	}
	const parsed = classifyItems(items, entry)
	if (rawType.toLowerCase() === 'round-robin') {
		group.strategy = 'round-robin'
	}
	group.proxies = parsed.positional.map(item => {
		const lower = item.toLowerCase()
		return lower === 'direct' ? 'DIRECT' : lower === 'reject' ? 'REJECT' : item
	})
	const fields = new Map(parsed.fields)
	const take = (key: string) => {
		const found = fields.get(key)
		fields.delete(key)
		return found
	}
	const resourceRegex = take('resource-tag-regex')
	const serverRegex = take('server-tag-regex')
	const use: string[] = []
	if (resourceRegex !== undefined || serverRegex !== undefined) {
		let matcher: RegExp | undefined
		if (resourceRegex !== undefined) {
			try {
				matcher = new RegExp(resourceRegex)
			} catch {
				throw unsupportedPart('subscriptions.refusalRegex', { option: 'resource-tag-regex', value: resourceRegex })
			}
		}
		for (const [provider, tag] of providers.displayTags) {
			if (!matcher || matcher.test(tag)) {
				use.push(provider)
			}
		}
		if (resourceRegex === undefined) {
			group['include-all-proxies'] = true
		}
		if (serverRegex !== undefined) {
			group.filter = serverRegex
		}
	}
	const policyPath = take('policy-path')
	if (policyPath !== undefined) {
		const provider = addRemote(providers, policyPath, new Map(), true)
		if (provider !== undefined) {
			use.push(provider)
		}
	}
	if (resourceRegex !== undefined || serverRegex !== undefined || policyPath !== undefined) {
		group.use = use
	}
	const regexFilter = take('policy-regex-filter')
	if (regexFilter !== undefined) {
		group.filter = regexFilter
	}
	const alive = take('alive-checking')
	if (alive !== undefined) {
		if (alive !== 'true' && alive !== 'false') {
			throw unsupportedPart('subscriptions.lineNotBoolean', { option: 'alive-checking', value: alive })
		}
		group.lazy = alive === 'false'
	}
	take('img-url')
	for (const [key, fieldValue] of fields) {
		const target = key === 'test-url' ? 'url' : key === 'check-interval' || key === 'test-interval' ? 'interval' : key
		if (target === 'url' || target === 'strategy') {
			group[target] = fieldValue
		} else if ((target === 'interval' || target === 'tolerance') && /^\d+$/.test(fieldValue)) {
			group[target] = Number(fieldValue)
		} else if (target === 'interval' || target === 'tolerance') {
			throw lineError(entry, lineKey('lineGroupOptions', { options: parsed.written.get(key) ?? key }))
		} else {
			// Options that only change how a client shows or tests the group.
			skipped.push({ line: entry.line, detail: lineKey('lineGroupOptions', { options: parsed.written.get(key) ?? key }), kept: true })
		}
	}
	return group
}

// A rule's fields: commas inside parentheses (the conditions of AND, OR
// and NOT) do not split.
function ruleFields(text: string): string[] {
	const fields: string[] = []
	let depth = 0
	let current = ''
	for (const char of text) {
		if (char === ',' && depth === 0) {
			fields.push(current.trim())
			current = ''
			continue
		}
		depth += char === '(' ? 1 : char === ')' && depth > 0 ? -1 : 0
		current += char
	}
	fields.push(current.trim())
	return fields
}

// The rule without the options after its policy that the core has no
// counterpart for ("force-remote-dns", "dns-failed", "enhanced-mode",
// "extended-matching" and whatever a client adds): the rule matches and
// routes by what it names without them. The policy is the field after the
// rule's one value (the first field of FINAL); "no-resolve" and "src" are
// kept. Each dropped option is named with the rule's line.
function withoutRuleOptions(text: string, entry: Entry, skipped: SkippedLine[]): string {
	const fields = ruleFields(text)
	const type = fields[0].toUpperCase()
	const policy = type === 'FINAL' || type === 'MATCH' ? 1 : 2
	const options = fields.slice(policy + 1)
	const dropped = options.filter(option => !FLAGS.has(option.toLowerCase()))
	if (fields.length <= policy || dropped.length === 0) {
		return text
	}
	skipped.push({ line: entry.line, detail: lineKey('lineRuleOptions', { options: dropped.join(', ') }), kept: true })
	return [...fields.slice(0, policy + 1), ...options.filter(option => FLAGS.has(option.toLowerCase()))].join(',')
}

function ruleLine(providers: Providers, entry: Entry, skipped: SkippedLine[]): string {
	const rule = normalizeClientRule(withoutRuleOptions(entry.text, entry, skipped))
	const fields = rule.split(',')
	const type = fields[0]
	// The list's built-in set of local addresses: the addresses the core
	// calls private.
	if (type === 'RULE-SET' && fields.length >= 3 && fields[1].toUpperCase() === 'LAN') {
		return ['GEOIP', 'private', ...fields.slice(2)].join(',')
	}
	if ((type === 'RULE-SET' || type === 'DOMAIN-SET') && fields.length > 1 && webUrl(fields[1]) !== undefined
		&& /^https?:/i.test(fields[1])) {
		if (fields.length < 3 || fields.length > 4 || (fields.length === 4 && fields[3] !== 'no-resolve')) {
			throw lineError(entry, lineKey('lineRemoteArguments'))
		}
		const name = addRemote(providers, fields[1], new Map(), false)!
		const provider = providers.rules.get(name)!
		provider.behavior = type === 'DOMAIN-SET' ? 'domain' : 'classical'
		provider.format = 'text'
		return ['RULE-SET', name, ...fields.slice(2)].join(',')
	}
	return rule
}

// The detail of a refusal, without its line, for the notice that names
// what was left out.
function detailOf(error: unknown): KeyWithValues | Literal {
	if (!(error instanceof ImportError)) {
		throw error
	}
	const message = parseMessageText(error.message, () => true)
	let detail: unknown = message?.values?.detail ?? message ?? { key: error.message }
	if (isObject(detail) && detail.key === 'subscriptions.atLine' && isObject(detail.values)) {
		detail = detail.values.detail
	}
	return typeof detail === 'string' ? { key: detail } : detail as KeyWithValues | Literal
}

// The name a node line gives its node, when it can be read at all.
function nodeLineName(entry: Entry): string | undefined {
	const at = entry.text.indexOf('=')
	if (at <= 0) {
		return undefined
	}
	const left = entry.text.slice(0, at).trim()
	if (entry.section !== 'server_local' && !KNOWN_PROTOCOLS.has(left.toLowerCase())) {
		return left
	}
	return /(?:^|,)\s*tag\s*=\s*([^,]+)/i.exec(entry.text.slice(at + 1))?.[1].trim()
}

// The sections the client has no use for (its own [General], [MITM],
// [Script] …), as the list writes their names, with how many settings each
// holds: settings of another client, not nodes, named apart from the lines.
function clientSettings(text: string, entries: readonly Entry[]): ClientSettings[] {
	const written = new Map<string, string>()
	for (const line of text.split(/\r?\n/)) {
		const header = /^\s*\[([^\]]+)\]\s*$/.exec(line)
		if (header && !written.has(header[1].trim().toLowerCase())) {
			written.set(header[1].trim().toLowerCase(), header[1].trim())
		}
	}
	const counts = new Map<string, number>()
	for (const entry of entries) {
		counts.set(entry.section, (counts.get(entry.section) ?? 0) + 1)
	}
	return [...counts].map(([section, count]) => ({ section: written.get(section) ?? section, count }))
}

// The group with its name and members cleaned of control characters, as
// the node names they name are.
function cleanedGroup(group: Record<string, unknown>): Record<string, unknown> {
	const clean = (value: unknown) => typeof value === 'string' && hasControls(value) ? withoutControls(value) : value
	return { ...group, name: clean(group.name), ...(Array.isArray(group.proxies) ? { proxies: group.proxies.map(clean) } : {}) }
}

const GENERAL_IGNORED = new Set(['loglevel', 'log-level', 'http-listen', 'socks5-listen'])

function generalKey(entry: Entry): string {
	return entry.text.split('=')[0].trim()
}

export function parseClientIni(text: string): ClientIniResult | undefined {
	if (!isClientIni(text)) {
		return undefined
	}
	const entries = collectEntries(text)
	const providers: Providers = { nodes: new Map(), rules: new Map(), displayTags: new Map() }
	const outbounds: Outbound[] = []
	const groups: Array<Record<string, unknown>> = []
	const rules: string[] = []
	const skipped: SkippedLine[] = []
	const skippedNames: string[] = []
	const tags = new Set<string>()
	const renamed: RenamedNode[] = []
	const cleaned: RenamedNode[] = []
	const otherSections: Entry[] = []
	let nodeLinesSkipped = 0
	const general: Entry[] = []

	const wireguard: Mapping[] = []
	const sections: WireguardSections = { byName: wireguardSections(entries), used: new Set() }
	for (const entry of entries.filter(item => item.section === 'server_remote')) {
		remoteEntry(providers, entry, true)
	}
	for (const entry of entries) {
		switch (entry.section) {
		case 'server_remote':
			break
		case 'filter_remote': {
			const name = remoteEntry(providers, entry, false)
			if (name !== undefined) {
				rules.push(`RULE-SET,${name},DIRECT`)
			}
			break
		}
		case 'proxy':
		case 'server_local':
			try {
				// Options without a counterpart, named once the line is in.
				const dropped: SkippedLine[] = []
				const options: string[] = []
				const wireguardLine = isWireguardLine(entry.text)
				const node = wireguardLine ? parseWireguardLine(entry, sections, dropped) : parseClientIniNode(entry, options)
				if (options.length > 0) {
					dropped.push({ line: entry.line, detail: lineKey('lineNodeOptions', { options: options.join(', ') }), kept: true })
				}
				const key = wireguardLine ? 'name' : 'tag'
				const written = node[key] as string
				// A name with control characters cannot be a tag: cleaned,
				// as the groups and rules that name it are.
				if (hasControls(written)) {
					node[key] = withoutControls(written)
					cleaned.push({ line: entry.line, name: written, renamed: node[key] as string })
				}
				const name = node[key] as string
				if (tags.has(name)) {
					node[key] = freeName(name, tags)
					renamed.push({ line: entry.line, name, renamed: node[key] as string })
				}
				tags.add(node[key] as string)
				if (wireguardLine) {
					wireguard.push(node)
				} else {
					outbounds.push(node)
				}
				skipped.push(...dropped)
			} catch (error) {
				skipped.push({ line: entry.line, detail: detailOf(error) })
				nodeLinesSkipped++
				const name = nodeLineName(entry)
				if (name !== undefined) {
					skippedNames.push(hasControls(name) ? withoutControls(name) : name)
				}
			}
			break
		case 'proxy group':
		case 'proxy-group':
		case 'policy':
			groups.push(cleanedGroup(groupLine(providers, entry, skipped)))
			break
		case 'rule':
		case 'filter_local': {
			const rule = ruleLine(providers, entry, skipped)
			rules.push(hasControls(rule) ? withoutControls(rule) : rule)
			break
		}
		case 'general': {
			// Settings of the client itself (its own DNS, bypass lists,
			// listeners): this client keeps its own.
			if (!GENERAL_IGNORED.has(generalKey(entry).toLowerCase())) {
				general.push(entry)
			}
			break
		}
		default:
			otherSections.push(entry)
		}
	}
	const settings = clientSettings(text, [...general, ...otherSections.filter(entry => !sections.used.has(entry.section))]
		.sort((a, b) => a.line - b.line))
	skipped.sort((a, b) => a.line - b.line)
	if (outbounds.length === 0 && wireguard.length === 0 && providers.nodes.size === 0) {
		// Settings and rules only (a profile of a client's own): no server.
		throw nodeLinesSkipped > 0 ? noUsableNodes({ nodes: [], lines: skipped }) : refused('error.clientListNoServer')
	}
	const source: ClashDocument = {
		'proxies': [...outbounds.map(outbound => ({ name: outbound.tag, type: outbound.type })), ...wireguard],
		'proxy-groups': groups,
		'rules': rules,
		'proxy-providers': Object.fromEntries(providers.nodes),
		'rule-providers': Object.fromEntries(providers.rules),
	}
	// A name taken by a node that came in is that node's, for the groups too.
	return { source, outbounds, wireguard, skipped, skippedNames: skippedNames.filter(name => !tags.has(name)), renamed,
		cleaned, settings }
}
