import { isClientIni, normalizeClientRule } from '../clientIni/parse'
import { type CarriedRuleSet, convertClashRules } from '../rules/clashRules'
import type { RuleSetDefinition } from '../rules/ruleSets'
import { type KeyWithValues, keyWithValues, literal } from '../i18n/message'
import { parseNativeError } from '../nativeError'
import {
	providerFailed, providerLocalFile, providersTooLarge, providerTooLarge, providerUrlInvalid, quotedUrl, ruleProviderOverProfile,
	unsupported, unsupportedPart,
} from './errors'
import {
	MAX_PROVIDER_BYTES,
	MAX_PROVIDER_DOWNLOAD_BYTES,
	MAX_RULE_PROVIDER_BYTES,
	MAX_PROVIDER_INTERVAL,
	MAX_PROVIDER_RULES,
	MAX_PROVIDERS_PER_MAP,
	MAX_PROVIDERS_TOTAL_BYTES,
	utf8Length,
} from './limits'
import { type FetchedDirectly, freeName, type LeftOutProvider, type ProviderDocuments, type RenamedNode } from './importNotes'
import { isShareLinkList } from './linkList'
import { compileNameFilter, unreadableNameFilter } from './nameFilter'
import { isObject } from '../isObject'
import { textOf } from './mapping'
import { carriedRule, readRuleListHere, ruleEntries, type RuleList, type RuleListReader } from './ruleLists'
import { skippedLinks } from './skipped'
import { laterYamlDocuments, readYamlHere, type YamlReader } from './yaml'

// Proxy and rule providers of a Clash document: loading, filtering,
// renaming, overrides, and the expansion of RULE-SET lines.

export type Outbound = Record<string, unknown>
export type Mapping = Record<string, unknown>

export interface ProviderRequest {
	url: string
	headers: Record<string, string>
	interval: number
	sizeLimit?: number
	format?: string
	behavior?: string
}

export type ProviderLoader = (request: ProviderRequest) => Promise<string>
// Converts a provider's node text (share links, Base64, a client list) into
// {outbounds}.
export type NodeConverter = (text: string) => Promise<{ outbounds: Outbound[] }>

export interface ResolvedProviders {
	source: Mapping
	members: Map<string, string[]>
	localNames: string[]
	outbounds: Outbound[]
	// The rule lines that rule providers brought.
	providerLines: ReadonlySet<string>
	// Rule providers whose lists stay one rule set (by provider name), and
	// their definitions for route.rule_set.
	ruleSets: ReadonlyMap<string, CarriedRuleSet>
	ruleSetDefinitions: RuleSetDefinition[]
	// Proxy providers none of whose nodes the core runs: their links are in
	// the import's skip report, and they bring no member.
	leftOut: ReadonlySet<string>
	// Provider nodes whose name was taken, with the name each got.
	renamed: RenamedNode[]
	// Providers whose YAML holds documents after the first, which is read.
	laterDocuments: ProviderDocuments[]
	// Proxy providers left out (among `leftOut`), with the refusal that
	// stands when the document has no node of its own.
	unusable: Array<LeftOutProvider & { refusal: Error }>
	fetchedDirectly: FetchedDirectly[]
	// Rule providers with lines the core cannot carry ("URL-REGEX,…"),
	// left out as Clash cores skip them, and how many.
	skippedRuleLines: Array<{ name: string, count: number }>
}

const CLASH_TYPE: Record<string, string> = { shadowsocks: 'ss', socks: 'socks5' }

function list(value: unknown, option: string): unknown[] {
	if (value === undefined) {
		return []
	}
	if (!Array.isArray(value)) {
		throw unsupportedPart('subscriptions.refusalNotList', { option })
	}
	return value
}

function providerMap(value: unknown): Array<[string, Mapping]> {
	if (value === undefined || value === null) {
		return []
	}
	if (!isObject(value)) {
		throw unsupportedPart('subscriptions.refusalProvidersNotMapping')
	}
	const entries = Object.entries(value)
	if (entries.length > MAX_PROVIDERS_PER_MAP) {
		throw unsupportedPart('subscriptions.refusalTooManyProviders', { limit: MAX_PROVIDERS_PER_MAP })
	}
	return entries.map(([name, definition]) => {
		if (!isObject(definition)) {
			throw unsupportedPart('subscriptions.refusalInvalidProvider')
		}
		return [name, definition]
	})
}

function isWholeNumber(value: unknown, min: number, max: number): value is number {
	return typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max
}

interface LoaderState {
	load?: ProviderLoader
	read?: YamlReader
	// The reader of downloaded rule lists (default: here).
	readRules?: RuleListReader
	total: number
	// Providers whose YAML holds documents after the first, which is read
	// (kept where the caller tells what its providers held).
	laterDocuments?: ProviderDocuments[]
	// The document, whose proxies and groups a provider's "proxy" names.
	document?: Mapping
	fetchedDirectly?: FetchedDirectly[]
}

// The direct connection: DIRECT, a proxy of type "direct", or a group all
// of whose members are one (a template's "直连" in any of those forms).
function isDirect(document: Mapping | undefined, name: string, path: ReadonlySet<string> = new Set()): boolean {
	if (name === 'DIRECT') {
		return true
	}
	if (document === undefined || path.has(name)) {
		return false
	}
	const named = (list: unknown) => (Array.isArray(list) ? list : []).find(item => isObject(item) && item.name === name)
	const proxy = named(document.proxies)
	if (isObject(proxy)) {
		return proxy.type === 'direct'
	}
	const group = named(document['proxy-groups'])
	if (!isObject(group) || !Array.isArray(group.proxies) || group.proxies.length === 0 || group.use !== undefined
		|| group['include-all'] === true || group['include-all-proxies'] === true || group['include-all-providers'] === true) {
		return false
	}
	const inner = new Set([...path, name])
	return group.proxies.every(member => typeof member === 'string' && isDirect(document, member, inner))
}

// An http or https address, else undefined.
function webAddress(value: unknown): URL | undefined {
	if (typeof value !== 'string') {
		return undefined
	}
	try {
		const url = new URL(value)
		return url.protocol === 'http:' || url.protocol === 'https:' ? url : undefined
	} catch {
		return undefined
	}
}

type LoadedProvider =
	| { kind: 'list', items: unknown[] }
	// A downloaded rule list, read.
	| { kind: 'rules', list: RuleList }
	| { kind: 'converted', entries: Array<{ name: string, type: string, outbound: Outbound }> }
	// Links the converter could not carry, every one of them.
	| { kind: 'left out' }
	// A proxy provider the client cannot use (why, in the user's language),
	// and the refusal that stands when the document has nothing else.
	| { kind: 'unusable', reason: KeyWithValues, refusal: Error }

async function loadProvider(name: string, definition: Mapping, proxy: boolean, state: LoaderState,
	convertNodes: NodeConverter): Promise<LoadedProvider> {
	if ('age-secret-key' in definition || 'path-in-bundle' in definition) {
		throw unsupportedPart('subscriptions.refusalProviderTransport', { name })
	}
	const interval = definition.interval ?? 3600
	if (!isWholeNumber(interval, 0, MAX_PROVIDER_INTERVAL)) {
		throw unsupportedPart('subscriptions.refusalOption', { name, option: 'interval' })
	}
	const format = definition.format
	if (format !== undefined) {
		const allowed = proxy ? ['yaml', 'text'] : ['yaml', 'text', 'mrs', 'quantumult']
		if (typeof format !== 'string' || !allowed.includes(format)) {
			throw unsupportedPart('subscriptions.refusalProviderFormat', { name, format: textOf(format) })
		}
	}
	if (definition.type === 'inline') {
		if (!Array.isArray(definition.payload)) {
			throw unsupportedPart('subscriptions.refusalOption', { name, option: 'payload' })
		}
		return { kind: 'list', items: definition.payload }
	}
	if (definition.type === 'file') {
		throw providerLocalFile(proxy ? 'proxy' : 'rule', name, definition.path)
	}
	if (definition.type !== 'http') {
		throw unsupportedPart('subscriptions.refusalProviderType', { name, type: textOf(definition.type) })
	}
	const url = webAddress(definition.url)
	if (url === undefined) {
		// A template's placeholder ("url: 机场订阅链接") leaves out a proxy
		// provider, not the document's own nodes.
		const refusal = providerUrlInvalid(name, definition.url)
		if (proxy) {
			return { kind: 'unusable', reason: keyWithValues('subscriptions.providerReasonAddress', { url: literal(quotedUrl(definition.url)) }), refusal }
		}
		throw refusal
	}
	if (!state.load) {
		throw unsupportedPart('subscriptions.refusalProviderLoader', { name })
	}
	const headers: Record<string, string> = {}
	if (definition.header !== undefined) {
		if (!isObject(definition.header)) {
			throw unsupportedPart('subscriptions.refusalOption', { name, option: 'header' })
		}
		for (const [header, value] of Object.entries(definition.header)) {
			if (typeof value === 'string') {
				headers[header] = value
			} else if (Array.isArray(value) && value.every(item => typeof item === 'string')) {
				headers[header] = value.join(', ')
			} else {
				throw unsupportedPart('subscriptions.refusalOption', { name, option: 'header' })
			}
		}
	}
	const sizeLimit = definition['size-limit']
	if (sizeLimit !== undefined && !isWholeNumber(sizeLimit, 0, Number.MAX_SAFE_INTEGER)) {
		throw unsupportedPart('subscriptions.refusalOption', { name, option: 'size-limit' })
	}
	const request: ProviderRequest = { url: url.href, headers, interval }
	if (typeof sizeLimit === 'number' && sizeLimit > 0) {
		request.sizeLimit = sizeLimit
	}
	if (format === 'mrs') {
		request.format = 'mrs'
		request.behavior = typeof definition.behavior === 'string' ? definition.behavior : ''
	}
	const kind = proxy ? 'proxy' : 'rule'
	const mrs = format === 'mrs'
	// The limit holds the text as it arrives (for "mrs", the decoder's); a
	// provider's own "size-limit", the downloaded body's.
	const ownLimit = !mrs && typeof sizeLimit === 'number' && sizeLimit > 0 ? sizeLimit : Infinity
	const limit = Math.min(ownLimit, proxy ? MAX_PROVIDER_BYTES : MAX_RULE_PROVIDER_BYTES)
	if (!mrs) {
		// The native side reads no further: a list too large to use never
		// reaches the page.
		request.sizeLimit = limit
	}
	const tooLarge = (size: number | undefined) => !proxy && limit === MAX_RULE_PROVIDER_BYTES && size !== undefined
		? ruleProviderOverProfile(name, request.url, size, limit)
		: providerTooLarge(kind, name, request.url, limit)
	// The client downloads every provider itself: one to be fetched through
	// a node of the document is fetched directly, and said so; should that
	// fail, a proxy provider is left out, as the server may answer through
	// that node alone.
	const through = typeof definition.proxy === 'string' && !isDirect(state.document, definition.proxy)
		? definition.proxy
		: undefined
	if (definition.proxy !== undefined && typeof definition.proxy !== 'string') {
		throw unsupportedPart('subscriptions.refusalOption', { name, option: 'proxy' })
	}
	let text: string
	try {
		text = await state.load(request)
	} catch (error) {
		const cause = parseNativeError(error)
		if (!mrs && cause.key === 'error.subscriptionTooLarge') {
			throw tooLarge(typeof cause.values.size === 'number' ? cause.values.size : undefined)
		}
		const refusal = providerFailed(kind, name, request.url, error, Math.min(request.sizeLimit ?? Infinity, MAX_PROVIDER_DOWNLOAD_BYTES))
		if (through !== undefined && proxy) {
			return { kind: 'unusable', reason: keyWithValues('subscriptions.providerReasonThrough', { proxy: literal(through) }), refusal }
		}
		throw refusal
	}
	if (through !== undefined) {
		state.fetchedDirectly?.push({ kind, name, proxy: through })
	}
	const size = utf8Length(text)
	state.total += size
	if (size > limit) {
		throw tooLarge(size)
	}
	if (state.total > MAX_PROVIDERS_TOTAL_BYTES) {
		throw providersTooLarge(MAX_PROVIDERS_TOTAL_BYTES)
	}
	// A YAML list is read to its first document, as the subscription is.
	if (format !== 'text' && !(proxy && isClientIni(text))) {
		const later = laterYamlDocuments(text)
		if (later > 0) {
			state.laterDocuments?.push({ kind, name, count: later })
		}
	}
	if (!proxy) {
		const list = await (state.readRules ?? readRuleListHere)({
			name, url: request.url, text, size, format: typeof format === 'string' ? format : undefined, behavior: textOf(definition.behavior),
		})
		return { kind: 'rules', list }
	}
	let parsed: unknown
	if (proxy && (isClientIni(text) || isShareLinkList(text))) {
		parsed = text
	} else {
		try {
			parsed = await (state.read ?? readYamlHere)(text)
		} catch {
			throw unsupportedPart('subscriptions.refusalProviderYaml', { name })
		}
	}
	if (proxy && typeof parsed === 'string') {
		// The downloaded text itself: YAML would have folded its lines.
		const converted = await convertNodes(text)
		if (!Array.isArray(converted.outbounds) || converted.outbounds.length === 0) {
			if (skippedLinks(text, []).length > 0) {
				return { kind: 'left out' }
			}
			throw unsupportedPart('subscriptions.refusalProviderEmpty', { name })
		}
		return {
			kind: 'converted',
			entries: converted.outbounds.map(outbound => {
				const type = String(outbound.type)
				return { name: String(outbound.tag), type: CLASH_TYPE[type] ?? type, outbound }
			}),
		}
	}
	const items = isObject(parsed) ? parsed.proxies : undefined
	if (!Array.isArray(items)) {
		throw unsupportedPart('subscriptions.refusalProviderNoProxies', { name })
	}
	return { kind: 'list', items }
}

// Applies a provider's override to a converted outbound, on a copy.
export function applyProviderOverride(outbound: Outbound, override: Mapping): Outbound {
	const copy = structuredClone(outbound)
	const tls = isObject(copy.tls) && copy.tls.enabled === true ? copy.tls : undefined
	for (const [key, value] of Object.entries(override)) {
		switch (key) {
		case 'tfo':
		case 'udp':
			if (typeof value !== 'boolean') {
				throw unsupportedPart('subscriptions.refusalOverride', { option: key })
			}
			if (key === 'tfo') {
				copy.tcp_fast_open = value
			} else if (value) {
				delete copy.network
			} else {
				copy.network = 'tcp'
			}
			break
		// A provider's override reaches all of its nodes, as the core's own
		// providers apply it; a node without TLS has no certificate to check
		// and no server name to send, and is left as it is.
		case 'skip-cert-verify':
			if (typeof value !== 'boolean') {
				throw unsupportedPart('subscriptions.refusalOverride', { option: key })
			}
			if (tls) {
				tls.insecure = value
			}
			break
		case 'sni':
			if (typeof value !== 'string') {
				throw unsupportedPart('subscriptions.refusalOverride', { option: key })
			}
			if (tls) {
				tls.server_name = value
			}
			break
		case 'dialer-proxy':
			if (typeof value !== 'string' || value === '') {
				throw unsupportedPart('subscriptions.refusalOverride', { option: key })
			}
			copy.detour = value === 'DIRECT' ? 'direct' : value
			break
		default:
			throw unsupportedPart('subscriptions.refusalOverrideUnknown', { option: key })
		}
	}
	return copy
}

// The name a provider's node goes by: its own while free. Free lists
// repeat a name (one entry per server of a region): a later node of the same
// provider gets the first free " 2", " 3" … after it, as node lists are
// renamed; a name another provider, a proxy or a group of the document took
// first gets the provider's name in front ("p2:HK"), and a free number after
// that when even that is taken.
function providerNodeName(provider: string, name: string, own: ReadonlySet<string>, taken: ReadonlySet<string>): string {
	if (!taken.has(name)) {
		return name
	}
	if (own.has(name)) {
		return freeName(name, taken)
	}
	const prefixed = `${provider}:${name}`
	return taken.has(prefixed) ? freeName(prefixed, taken) : prefixed
}

async function resolveProxyProviders(document: Mapping, state: LoaderState, convertNodes: NodeConverter,
	taken: Set<string>): Promise<{ members: Map<string, string[]>, outbounds: Outbound[], leftOut: Set<string>, renamed: RenamedNode[],
	unusable: ResolvedProviders['unusable'] }> {
	const members = new Map<string, string[]>()
	const outbounds: Outbound[] = []
	const leftOut = new Set<string>()
	const unusable: ResolvedProviders['unusable'] = []
	const renamedNodes: RenamedNode[] = []
	const proxies = document.proxies as unknown[]
	for (const [name, definition] of providerMap(document['proxy-providers'])) {
		const filter = [definition.filter, definition['exclude-filter']].find(unreadableNameFilter)
		const loaded: LoadedProvider = filter === undefined
			? await loadProvider(name, definition, true, state, convertNodes)
			: {
				kind: 'unusable', reason: keyWithValues('subscriptions.providerReasonFilter', { filter: literal(String(filter)) }),
				refusal: unsupportedPart('subscriptions.refusalFilter', { filter: String(filter) }),
			}
		if (loaded.kind === 'left out' || loaded.kind === 'unusable') {
			leftOut.add(name)
			members.set(name, [])
			if (loaded.kind === 'unusable') {
				unusable.push({ name, reason: loaded.reason, refusal: loaded.refusal })
			}
			continue
		}
		const keep = definition.filter === undefined ? () => true : compileNameFilter(definition.filter)
		const drop = definition['exclude-filter'] === undefined ? () => false : compileNameFilter(definition['exclude-filter'])
		const excludedTypes = typeof definition['exclude-type'] === 'string'
			? new Set(definition['exclude-type'].split('|').map(type => type.trim().toLowerCase()))
			: new Set<string>()
		const override = definition.override === undefined ? {} : definition.override
		if (!isObject(override) || 'override-expr' in override || 'proxy-name' in override) {
			throw unsupportedPart('subscriptions.refusalProviderNameExpression', { name })
		}
		const rest: Mapping = { ...override }
		const prefix = typeof rest['additional-prefix'] === 'string' ? rest['additional-prefix'] : ''
		const suffix = typeof rest['additional-suffix'] === 'string' ? rest['additional-suffix'] : ''
		delete rest['additional-prefix']
		delete rest['additional-suffix']

		const entries: Array<{ entry: Mapping, outbound?: Outbound }> = loaded.kind === 'converted'
			? loaded.entries.map(item => ({ entry: { name: item.name, type: item.type }, outbound: item.outbound }))
			: loaded.kind === 'list' ? loaded.items.map(item => ({ entry: item as Mapping })) : []
		const names: string[] = []
		const renamed = new Map<string, string>()
		const ownNames = new Set<string>()
		const converted: Outbound[] = []
		for (const { entry, outbound } of entries) {
			if (!isObject(entry) || typeof entry.name !== 'string' || entry.name === '' || typeof entry.type !== 'string') {
				throw unsupportedPart('subscriptions.refusalProviderInvalidProxy', { name })
			}
			if (!keep(entry.name) || drop(entry.name) || excludedTypes.has(entry.type.toLowerCase())) {
				continue
			}
			const given = `${prefix}${entry.name}${suffix}`
			const newName = providerNodeName(name, given, ownNames, taken)
			if (newName !== given) {
				renamedNodes.push({ name: given, renamed: newName })
			}
			taken.add(newName)
			ownNames.add(given)
			names.push(newName)
			// A detour names the first node of that name, as groups do.
			if (!renamed.has(entry.name)) {
				renamed.set(entry.name, newName)
			}
			if (outbound) {
				converted.push({ ...applyProviderOverride(outbound, rest), tag: newName })
			} else {
				proxies.push({ ...entry, ...rest, name: newName })
			}
		}
		for (const outbound of converted) {
			const detour = outbound.detour
			if (typeof detour === 'string') {
				const target = renamed.get(detour) ?? detour
				if (target !== 'direct' && !taken.has(target)) {
					throw unsupportedPart('subscriptions.refusalProviderMissingDetour', { name, detour })
				}
				outbound.detour = target
			}
		}
		outbounds.push(...converted)
		members.set(name, names)
	}
	return { members, outbounds, leftOut, renamed: renamedNodes, unusable }
}

// Expands RULE-SET lines of rule lists through the rule providers; each
// provider is loaded once per import. Where the list may be carried, a
// domain or address list longer than MAX_EXPANDED_LIST_ENTRIES stays one
// RULE-SET line over a rule set of the list (`ruleSets`): the limit on
// provider rules then counts the rules a subscription wrote, not the lines
// of the lists they name.
export class RuleSetExpander {
	readonly providerLines = new Set<string>()
	readonly ruleSets = new Map<string, CarriedRuleSet>()
	readonly ruleSetDefinitions: RuleSetDefinition[] = []
	// The entries of each rule provider that were left out.
	readonly skippedEntries = new Map<string, Set<string>>()
	private readonly loaded = new Map<string, Promise<RuleList>>()
	private total = 0

	// `skipUncarried`: a subscription's provider lines the core cannot carry
	// are left out (`skippedEntries`), as Clash cores skip them; the user's
	// own rule files name such a line instead.
	constructor(private readonly providers: Map<string, Mapping>, private readonly state: LoaderState,
		private readonly convertNodes: NodeConverter, private readonly skipUncarried = false) {}

	async expand(rules: unknown, carry = false): Promise<string[]> {
		if (!Array.isArray(rules)) {
			throw unsupportedPart('subscriptions.refusalNotList', { option: 'rules' })
		}
		const out: string[] = []
		for (const rule of rules) {
			if (typeof rule !== 'string') {
				throw unsupportedPart('subscriptions.refusalInvalidRule')
			}
			if (!rule.startsWith('RULE-SET')) {
				this.push(out, rule)
				continue
			}
			await this.expandOne(rule, out, carry)
		}
		return out
	}

	private push(out: string[], rule: string): void {
		out.push(rule)
		this.total++
		if (out.length > MAX_PROVIDER_RULES || this.total > MAX_PROVIDER_RULES) {
			throw unsupportedPart('subscriptions.refusalTooManyProviderRules')
		}
	}

	private entries(name: string, definition: Mapping): Promise<RuleList> {
		let entries = this.loaded.get(name)
		if (!entries) {
			entries = this.loadEntries(name, definition)
			this.loaded.set(name, entries)
		}
		return entries
	}

	private async loadEntries(name: string, definition: Mapping): Promise<RuleList> {
		const loaded = await loadProvider(name, definition, false, this.state, this.convertNodes)
		if (loaded.kind === 'rules') {
			return loaded.list
		}
		const format = typeof definition.format === 'string' ? definition.format : undefined
		const behavior = textOf(definition.behavior)
		const entries = ruleEntries(name, format, behavior, loaded.kind === 'list' ? loaded.items : [])
		return { entries, carried: carriedRule(format, behavior, entries) }
	}

	// The rule set of a provider's list, made once per provider; none for
	// short lists and those of other kinds, which are expanded.
	private carried(name: string, definition: Mapping, list: RuleList): CarriedRuleSet | undefined {
		const made = this.ruleSets.get(name)
		if (made) {
			return made
		}
		if (!list.carried) {
			return undefined
		}
		const behavior = definition.behavior
		const ruleSet = { tag: name, addresses: behavior === 'ipcidr' }
		this.ruleSetDefinitions.push({ type: 'inline', tag: name, rules: [list.carried] })
		this.ruleSets.set(name, ruleSet)
		return ruleSet
	}

	private async expandOne(rule: string, out: string[], carry: boolean): Promise<void> {
		const fields = rule.split(',').map(field => field.trim())
		const [, name, policy, ...flags] = fields
		if (fields[0] !== 'RULE-SET' || !name || !policy || new Set(flags).size !== flags.length
			|| flags.some(flag => flag !== 'no-resolve' && flag !== 'src')) {
			throw unsupported(rule)
		}
		const definition = this.providers.get(name)
		if (!definition) {
			throw unsupportedPart('subscriptions.refusalRuleProvider', { name })
		}
		if (!['domain', 'ipcidr', 'classical'].includes(textOf(definition.behavior))) {
			throw unsupportedPart('subscriptions.refusalOption', { name, option: 'behavior' })
		}
		const force = typeof definition['force-policy'] === 'string' ? definition['force-policy'] : undefined
		const list = await this.entries(name, definition)
		if (carry && this.carried(name, definition, list)) {
			this.push(out, ['RULE-SET', name, policy, ...flags].join(','))
			return
		}
		for (const entry of list.entries) {
			if (definition.format === 'quantumult') {
				const line = quantumultRule(name, entry, force)
				this.push(out, line)
				this.providerLines.add(line)
				continue
			}
			const parts = entry.split(',')
			const own: string[] = []
			while (parts.length > 1 && (parts[parts.length - 1] === 'no-resolve' || parts[parts.length - 1] === 'src')) {
				const flag = parts.pop()!
				if (own.includes(flag)) {
					throw unsupportedPart('subscriptions.refusalProviderDuplicateFlags', { name })
				}
				own.unshift(flag)
			}
			const type = parts[0]
			let added: string[] = []
			if (['IP-CIDR', 'IP-CIDR6', 'GEOIP'].includes(type)) {
				added = flags
			} else if (['AND', 'OR', 'NOT'].includes(type)) {
				if (flags.includes('src')) {
					throw unsupportedPart('subscriptions.refusalProviderLogicalSrc', { name })
				}
				added = flags.filter(flag => flag === 'no-resolve')
			}
			const allFlags = [...new Set([...own, ...added])]
			const line = [parts.join(','), policy, ...allFlags].join(',')
			if (this.skipUncarried && !carriable(line)) {
				const skipped = this.skippedEntries.get(name) ?? new Set<string>()
				this.skippedEntries.set(name, skipped.add(entry))
				continue
			}
			this.push(out, line)
			this.providerLines.add(line)
		}
	}
}

// Whether the core has a counterpart for a provider's line, whatever its
// policy is.
function carriable(line: string): boolean {
	try {
		convertClashRules([line], () => 'direct')
		return true
	} catch {
		return false
	}
}

function quantumultRule(name: string, entry: string, force: string | undefined): string {
	const fields = entry.split(',')
	let policyIndex = fields.length - 1
	while (policyIndex > 0 && (fields[policyIndex] === 'no-resolve' || fields[policyIndex] === 'src')) {
		policyIndex--
	}
	if (policyIndex < 1 || fields[policyIndex] === '') {
		throw unsupportedPart('subscriptions.refusalProviderPolicy', { name })
	}
	if (force !== undefined) {
		fields[policyIndex] = force
	}
	return normalizeClientRule(fields.join(','))
}

export async function resolveProviders(document: Mapping, load: ProviderLoader | undefined,
	convertNodes: NodeConverter, read?: YamlReader, readRules?: RuleListReader): Promise<ResolvedProviders> {
	const source = structuredClone(document)
	source.proxies = [...list(source.proxies, 'proxies')]
	const localNames = (source.proxies as unknown[]).flatMap(proxy =>
		isObject(proxy) && typeof proxy.name === 'string' ? [proxy.name] : [])
	const taken = new Set(localNames)
	if (Array.isArray(source['proxy-groups'])) {
		for (const group of source['proxy-groups']) {
			if (isObject(group) && typeof group.name === 'string') {
				taken.add(group.name)
			}
		}
	}
	const state: LoaderState = { load, read, readRules, total: 0, laterDocuments: [], document: source, fetchedDirectly: [] }
	const { members, outbounds, leftOut, renamed, unusable } = await resolveProxyProviders(source, state, convertNodes, taken)
	const ruleProviders = new Map(providerMap(source['rule-providers']))
	const expander = new RuleSetExpander(ruleProviders, state, convertNodes, true)
	source.rules = await expander.expand(source.rules ?? [], true)
	if (source['sub-rules'] !== undefined) {
		if (!isObject(source['sub-rules'])) {
			throw unsupportedPart('subscriptions.refusalNotMapping', { option: 'sub-rules' })
		}
		const expanded: Mapping = {}
		for (const [name, rules] of Object.entries(source['sub-rules'])) {
			expanded[name] = await expander.expand(rules)
		}
		source['sub-rules'] = expanded
	}
	return {
		source, members, localNames, outbounds, providerLines: expander.providerLines, leftOut, renamed,
		laterDocuments: state.laterDocuments ?? [], unusable, fetchedDirectly: state.fetchedDirectly ?? [],
		skippedRuleLines: [...expander.skippedEntries].map(([name, entries]) => ({ name, count: entries.size })),
		ruleSets: expander.ruleSets, ruleSetDefinitions: expander.ruleSetDefinitions,
	}
}
