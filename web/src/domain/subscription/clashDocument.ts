import { type KeyWithValues, keyWithValues, literal } from '../i18n/message'
import { convertClashRules } from '../rules/clashRules'
import { hasControls, withoutControls } from './controlNames'
import { ruleToLeftOutGroup, unsupportedPart } from './errors'
import { emptyGroupsOf, freeName, notesOf, type RenamedNode } from './importNotes'
import { MAX_GROUP_NESTING } from './limits'
import { compileNameFilter, unreadableNameFilter } from './nameFilter'
import type { Mapping, Outbound, ResolvedProviders } from './providers'
import { expandSubRules } from './subRules'
import { isObject } from '../isObject'
import { textOf } from './mapping'
import { noUsableNodes, type SkipReport, skippedProxy } from './skipped'

// Clash proxy groups → sing-box group outbounds, and the Clash rules of the
// document → route rules.

const GROUP_TYPES: Record<string, string> = {
	'select': 'selector',
	'url-test': 'clash-url-test',
	'fallback': 'clash-fallback',
	'load-balance': 'clash-load-balance',
}

// Options the core's groups have no counterpart for.
function refusedOptions(type: string): string[] {
	return ['interface-name', 'routing-mark', 'exclude-type', ...(type === 'select' ? ['disable-udp', 'expected-status'] : [])]
}

// Why the core cannot carry a group (a type it has no group of, such as
// "relay", or an option it has no counterpart for), else undefined. A group
// without a type is the document's fault and refused with its members.
function uncarriedReason(group: Mapping): KeyWithValues | undefined {
	const type = group.type
	if (typeof type !== 'string') {
		return undefined
	}
	if (!(type in GROUP_TYPES)) {
		return keyWithValues('subscriptions.groupReasonType', { type: literal(type) })
	}
	const option = refusedOptions(type).find(name => group[name] !== undefined)
	if (option !== undefined) {
		return keyWithValues('subscriptions.groupReasonOption', { option: literal(option) })
	}
	const filter = [group.filter, group['exclude-filter']].find(unreadableNameFilter)
	return filter === undefined ? undefined : keyWithValues('subscriptions.groupReasonFilter', { filter: literal(String(filter)) })
}

const RULE_FLAGS = new Set(['no-resolve', 'src'])

// The first rule whose policy is `target`.
function ruleRoutingTo(rules: readonly string[], target: string): string | undefined {
	return rules.find(rule => {
		const fields = rule.split(',').map(field => field.trim())
		while (fields.length > 2 && RULE_FLAGS.has(fields[fields.length - 1])) {
			fields.pop()
		}
		return fields[fields.length - 1] === target
	})
}

function freeTag(base: string, taken: Set<string>): string {
	let tag = base
	while (taken.has(tag)) {
		tag += '-import'
	}
	return tag
}

function isInteger(value: unknown, min: number, max: number): value is number {
	return typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max
}

const EXPECTED_STATUS = /^(\*|\d{3}(-\d{3})?(\/\d{3}(-\d{3})?)*)$/

function validExpectedStatus(value: string): boolean {
	if (!EXPECTED_STATUS.test(value)) {
		return false
	}
	if (value === '*') {
		return true
	}
	return value.split('/').every(part => {
		const [low, high = low] = part.split('-').map(Number)
		return low >= 100 && low <= high && high <= 599
	})
}

function checkedUrl(value: unknown, name: string): string {
	try {
		const url = new URL(textOf(value))
		if (typeof value === 'string' && (url.protocol === 'http:' || url.protocol === 'https:')) {
			return value
		}
	} catch {
		// refused below
	}
	throw unsupportedPart('subscriptions.refusalHealthUrl', { name })
}

// Depth-first over group members; a group met again on the current path,
// or a path of 64 groups, is refused. Groups already checked are not walked
// again, so shared sub-graphs cost one walk.
function checkGroupNesting(groups: Map<string, string[]>): void {
	const done = new Set<string>()
	function visit(tag: string, path: string[]): void {
		if (done.has(tag)) {
			return
		}
		if (path.includes(tag) || path.length >= MAX_GROUP_NESTING) {
			throw unsupportedPart('subscriptions.refusalGroupCycle', { name: tag })
		}
		for (const member of groups.get(tag) ?? []) {
			if (groups.has(member)) {
				visit(member, [...path, tag])
			}
		}
		done.add(tag)
	}
	for (const tag of groups.keys()) {
		visit(tag, [])
	}
}

// A document whose proxies repeat a name (a converter's output, one entry
// per server of a region): the later ones get the first free " 2", " 3" …
// after it, as node lists are renamed, and the groups that name it keep
// the first, as the Clash core resolves the name. Answers the document
// (itself when nothing was renamed) and what was renamed.
export function renameRepeatedProxies(document: Mapping): { document: Mapping, renamed: RenamedNode[] } {
	const proxies = document.proxies
	if (!Array.isArray(proxies)) {
		return { document, renamed: [] }
	}
	const nameOf = (item: unknown) => isObject(item) && typeof item.name === 'string' && item.name !== '' ? item.name : undefined
	const groups = Array.isArray(document['proxy-groups']) ? document['proxy-groups'] : []
	const taken = new Set([...proxies, ...groups].map(nameOf).filter(name => name !== undefined))
	const seen = new Set<string>()
	const renamed: RenamedNode[] = []
	const named = proxies.map(proxy => {
		const name = nameOf(proxy)
		if (name === undefined || !seen.has(name)) {
			if (name !== undefined) {
				seen.add(name)
			}
			return proxy
		}
		const to = freeName(name, taken)
		taken.add(to)
		renamed.push({ name, renamed: to })
		return { ...(proxy as Mapping), name: to }
	})
	return renamed.length === 0 ? { document, renamed } : { document: { ...document, proxies: named }, renamed }
}

// What the document's providers brought (providers.ts).
export type ProvidedParts = Pick<ResolvedProviders, 'members' | 'localNames' | 'providerLines' | 'leftOut'>
	& Partial<Pick<ResolvedProviders, 'ruleSets' | 'ruleSetDefinitions'>>

// The profile document {outbounds, route?}: the converted nodes, a block
// outbound when REJECT is used, the groups, and the rules. Proxies the
// converter did not answer for are left out of every group and added to
// `report`; `knownSkipped` names nodes the caller already reported. A group
// left with no member because its members were all left out (or drawn
// from providers whose nodes were all left out) is left out too, its rules
// going direct (a note in `report`). A group that drew on the
// nodes or providers and matched none is left out and its rules go direct,
// as the Clash core runs it (a note in `report`). A group the core cannot
// carry is left out with a note in `report`, as is a group that held only
// such groups; a rule that routes to one refuses the document, naming the
// rule, since its connections would go elsewhere unseen.
export function convertClashDocument(source: Mapping, converted: Outbound[], report: SkipReport,
	provided: ProvidedParts, knownSkipped: ReadonlySet<string> = new Set()): Mapping {
	const { members, localNames, providerLines } = provided
	const proxies = source.proxies ?? []
	const groups = source['proxy-groups'] ?? []
	if (!Array.isArray(proxies) || !Array.isArray(groups)) {
		throw unsupportedPart('subscriptions.refusalProxiesNotLists')
	}
	const outbounds = [...converted]
	const tags = new Set(outbounds.map(outbound => String(outbound.tag)))
	const skipped = new Set<string>(knownSkipped)
	// A proxy of type "direct" (a template's "直连") is the direct
	// connection under a name of the document's: groups and rules that name
	// it go direct.
	const directNames = new Set<string>()
	for (const proxy of proxies) {
		const name = isObject(proxy) && typeof proxy.name === 'string' ? proxy.name : undefined
		if (name !== undefined && isObject(proxy) && proxy.type === 'direct' && !tags.has(name)) {
			directNames.add(name)
			continue
		}
		if (name === undefined || !tags.has(name)) {
			report.nodes.push(skippedProxy(proxy))
			if (name !== undefined) {
				skipped.add(name)
			}
		}
	}
	if (converted.length === 0 && (report.nodes.length > 0 || report.lines.length > 0)) {
		throw noUsableNodes(report)
	}

	const groupTags = new Map<string, string>()
	const given = new Set<string>()
	const groupNames = new Set<string>()
	for (const group of groups) {
		const name = isObject(group) ? group.name : undefined
		if (typeof name !== 'string' || name === '' || tags.has(name) || groupNames.has(name)) {
			throw unsupportedPart('subscriptions.refusalGroupName', { name: textOf(name) })
		}
		groupNames.add(name)
	}
	for (const group of groups as Mapping[]) {
		const name = group.name as string
		let tag = name
		if (name === 'direct' || name === 'select') {
			tag = freeTag(`quenmoor-group-${name}`, new Set([...tags, ...groupNames, ...given]))
		}
		given.add(tag)
		groupTags.set(name, tag)
	}

	const uncarried = new Map<string, KeyWithValues>()
	for (const group of groups as Mapping[]) {
		const reason = uncarriedReason(group)
		if (reason !== undefined) {
			uncarried.set(group.name as string, reason)
		}
	}
	const candidates = new Map<string, string[]>()
	const drawOnLeftOut = new Set<string>()
	for (const group of groups as Mapping[]) {
		if (uncarried.has(group.name as string)) {
			continue
		}
		candidates.set(group.name as string, groupCandidates(group, { members, localNames }))
		if (providersUsed(group, members).some(provider => provided.leftOut.has(provider))) {
			drawOnLeftOut.add(group.name as string)
		}
	}
	const unmatched = unmatchedGroups(groups as Mapping[], candidates, drawOnLeftOut)
	if (unmatched.size > 0) {
		notesOf(report).unmatchedGroups.push(...(groups as Mapping[]).map(group => group.name as string).filter(name => unmatched.has(name)))
	}
	const emptied = emptiedGroups(candidates, new Set([...skipped, ...uncarried.keys(), ...unmatched]), drawOnLeftOut)
	for (const name of unmatched) {
		emptied.delete(name)
	}
	// Groups whose nodes were all left out run as the Clash core runs a
	// group that has no node: direct, named in the notice.
	const noNodeLeft = emptiedGroups(candidates, new Set([...skipped, ...unmatched]), drawOnLeftOut)
	for (const name of unmatched) {
		noNodeLeft.delete(name)
	}
	if (noNodeLeft.size > 0) {
		emptyGroupsOf(report).push(...(groups as Mapping[]).map(group => group.name as string).filter(name => noNodeLeft.has(name)))
	}
	const leftOutGroups = new Map(uncarried)
	if (uncarried.size > 0) {
		for (const name of emptied) {
			if (!noNodeLeft.has(name)) {
				leftOutGroups.set(name, { key: 'subscriptions.groupReasonNoMember' })
			}
		}
		notesOf(report).groups.push(...(groups as Mapping[]).map(group => group.name as string)
			.filter(name => leftOutGroups.has(name)).map(name => ({ name, reason: leftOutGroups.get(name)! })))
	}
	let expanded: string[] = []

	let rejectTag: string | undefined
	const mapTarget = (target: string): string => {
		if (target === 'DIRECT' || directNames.has(target)) {
			return 'direct'
		}
		if (target === 'REJECT' || target === 'REJECT-DROP') {
			if (rejectTag === undefined) {
				rejectTag = freeTag('quenmoor-reject', new Set([...tags, ...groupNames, ...given]))
				outbounds.push({ type: 'block', tag: rejectTag })
			}
			return rejectTag
		}
		// The Clash core runs a group that matched no node, or has none
		// left, as a pass-through.
		if (unmatched.has(target) || noNodeLeft.has(target)) {
			return 'direct'
		}
		const reason = leftOutGroups.get(target)
		if (reason !== undefined) {
			throw ruleToLeftOutGroup(ruleRoutingTo(expanded, target) ?? target, target, reason)
		}
		const group = groupTags.get(target)
		if (group !== undefined) {
			return group
		}
		if (tags.has(target)) {
			return target
		}
		throw unsupportedPart('subscriptions.refusalTarget', { name: target })
	}

	const groupOutbounds: Outbound[] = []
	const groupMembers = new Map<string, string[]>()
	const left = new Set([...skipped, ...emptied, ...uncarried.keys(), ...unmatched])
	for (const group of groups as Mapping[]) {
		const name = group.name as string
		if (!left.has(name)) {
			groupOutbounds.push(convertGroup(group, groupTags.get(name)!, candidates.get(name)!, { left, mapTarget, groupMembers }))
		}
	}
	checkGroupNesting(groupMembers)
	outbounds.push(...groupOutbounds)

	expanded = expandSubRules(source.rules ?? [], source['sub-rules'] ?? {})
	const rules = convertClashRules(expanded, mapTarget, line => providerLines.has(line), provided.ruleSets)
	const document: Mapping = { outbounds }
	if (rules.length > 0) {
		const ruleSets = provided.ruleSetDefinitions ?? []
		document.route = ruleSets.length > 0 ? { rules, rule_set: ruleSets } : { rules }
	}
	return document
}

// Groups that draw their members from the subscription's nodes or its
// providers (`include-all`, `use`) and matched none of them, and groups
// whose members are all such groups, found until none changes. The Clash
// core runs them as a pass-through to DIRECT; here they are left out, of
// other groups too, and their rules go direct.
function unmatchedGroups(groups: readonly Mapping[], candidates: ReadonlyMap<string, string[]>,
	drawOnLeftOut: ReadonlySet<string>): Set<string> {
	const draws = (group: Mapping) => group['include-all'] === true || group['include-all-proxies'] === true
		|| group['include-all-providers'] === true || (Array.isArray(group.use) && group.use.length > 0)
	const unmatched = new Set(groups.filter(group => {
		const name = group.name as string
		return candidates.get(name)?.length === 0 && draws(group) && !drawOnLeftOut.has(name)
	}).map(group => group.name as string))
	for (let changed = true; changed;) {
		changed = false
		for (const [name, members] of candidates) {
			if (!unmatched.has(name) && members.length > 0 && members.every(member => unmatched.has(member))) {
				unmatched.add(name)
				changed = true
			}
		}
	}
	return unmatched
}

// Groups whose members are all left out (nodes the converter did not
// answer for, or groups emptied so themselves), found until none changes;
// a group with no member at all is among them when it draws on a provider
// whose nodes were all left out (`drawOnLeftOut`). A group that a filter
// left empty is not: that is an unmatched group.
function emptiedGroups(candidates: ReadonlyMap<string, string[]>, skipped: ReadonlySet<string>,
	drawOnLeftOut: ReadonlySet<string>): Set<string> {
	const emptied = new Set<string>()
	const gone = (member: string) => skipped.has(member) || emptied.has(member)
	for (let changed = true; changed;) {
		changed = false
		for (const [name, members] of candidates) {
			if (!emptied.has(name) && (members.length > 0 ? members.every(gone) : drawOnLeftOut.has(name))) {
				emptied.add(name)
				changed = true
			}
		}
	}
	return emptied
}

interface CandidateContext {
	members: ReadonlyMap<string, string[]>
	localNames: string[]
}

// The providers whose nodes a group takes in.
function providersUsed(group: Mapping, members: ReadonlyMap<string, string[]>): string[] {
	return group['include-all'] === true || group['include-all-providers'] === true
		? [...members.keys()]
		: (Array.isArray(group.use) ? group.use : []).map(String)
}

// The names a group would hold, before any are left out: its `proxies`,
// then the proxies and provider members it takes in, less those that
// "exclude-filter" removes.
function groupCandidates(group: Mapping, context: CandidateContext): string[] {
	const name = group.name as string
	const type = group.type
	if (typeof type !== 'string' || !(type in GROUP_TYPES)
		|| (group.proxies !== undefined && !Array.isArray(group.proxies))
		|| (group.use !== undefined && !Array.isArray(group.use))) {
		throw unsupportedPart('subscriptions.refusalGroupType', { name, type: textOf(type) })
	}
	const filter = group.filter === undefined ? undefined : compileNameFilter(group.filter)
	const candidates: string[] = []
	if (group['include-all'] === true || group['include-all-proxies'] === true) {
		const local = [...context.localNames].sort()
		candidates.push(...(filter ? local.filter(filter) : local))
	}
	for (const provider of providersUsed(group, context.members)) {
		const providerMembers = context.members.get(provider)
		if (!providerMembers) {
			throw unsupportedPart('subscriptions.refusalProvider', { name: provider })
		}
		candidates.push(...(filter ? providerMembers.filter(filter) : providerMembers))
	}
	const exclude = group['exclude-filter'] === undefined ? undefined : compileNameFilter(group['exclude-filter'])
	const all = [...new Set([...(group.proxies as unknown[] | undefined ?? []).map(String), ...candidates])]
	return all.filter(member => !(exclude?.(member)))
}

interface GroupContext {
	left: ReadonlySet<string>
	mapTarget: (target: string) => string
	groupMembers: Map<string, string[]>
}

function convertGroup(group: Mapping, tag: string, names: readonly string[], context: GroupContext): Outbound {
	const name = group.name as string
	const type = group.type as string
	const memberTags = [...new Set(names
		.filter(member => !context.left.has(member))
		.map(context.mapTarget))]
	if (memberTags.length === 0) {
		throw unsupportedPart('subscriptions.refusalEmptyGroup', { name })
	}
	context.groupMembers.set(tag, memberTags)
	const outbound: Outbound = { type: GROUP_TYPES[type], tag, outbounds: memberTags }
	if (type === 'select') {
		const selected = group['default-selected']
		if (typeof selected === 'string' && names.includes(selected) && !context.left.has(selected)) {
			outbound.default = context.mapTarget(selected)
		}
		return outbound
	}
	if (group.url !== undefined) {
		outbound.url = checkedUrl(group.url, name)
	}
	if (group.interval !== undefined) {
		if (!isInteger(group.interval, 1, 604_800)) {
			throw unsupportedPart('subscriptions.refusalOption', { name, option: 'interval' })
		}
		outbound.interval = `${group.interval}s`
	}
	if (type === 'url-test' && group.tolerance !== undefined) {
		if (!isInteger(group.tolerance, 0, 65535)) {
			throw unsupportedPart('subscriptions.refusalOption', { name, option: 'tolerance' })
		}
		outbound.tolerance = group.tolerance
	}
	for (const option of ['lazy', 'disable-udp']) {
		if (group[option] !== undefined && typeof group[option] !== 'boolean') {
			throw unsupportedPart('subscriptions.refusalOption', { name, option })
		}
	}
	const expected = group['expected-status']
	if (expected !== undefined && (typeof expected !== 'string' || !validExpectedStatus(expected))) {
		throw unsupportedPart('subscriptions.refusalOption', { name, option: 'expected-status' })
	}
	if (group.timeout !== undefined) {
		if (!isInteger(group.timeout, 1, 60_000)) {
			throw unsupportedPart('subscriptions.refusalOption', { name, option: 'timeout' })
		}
		outbound.timeout = `${group.timeout}ms`
	}
	outbound.lazy = group.lazy ?? true
	if (group['disable-udp'] === true) {
		outbound.disable_udp = true
	}
	if (expected !== undefined) {
		outbound.expected_status = expected
	}
	if (type === 'load-balance') {
		const strategy = group.strategy ?? 'consistent-hashing'
		if (!['round-robin', 'consistent-hashing', 'sticky-sessions'].includes(textOf(strategy))) {
			throw unsupportedPart('subscriptions.refusalOption', { name, option: 'strategy' })
		}
		outbound.strategy = strategy
		const hashKey = group['hash-key']
		if (hashKey !== undefined) {
			if (hashKey !== 'in-user' || strategy === 'round-robin') {
				throw unsupportedPart('subscriptions.refusalOption', { name, option: 'hash-key' })
			}
			outbound.hash_key = hashKey
		}
	}
	return outbound
}

// Names with control characters in them (a converter leaves "\r" at the end
// of every name; a tab, ESC, NUL or DEL in others) cannot be node tags: each
// run of them becomes a space, the name trimmed, wherever the document names
// a node or a group (its proxies, its groups and their members, a dialer,
// the rules' targets), so that what named the node still does. Names that
// then repeat are told apart as any repeated name is. Answers the document
// (itself when nothing changed) and the names cleaned.
export function cleanControlNames(document: Mapping): { document: Mapping, cleaned: RenamedNode[] } {
	const cleaned: RenamedNode[] = []
	const seen = new Set<string>()
	const clean = (value: unknown, note: boolean): unknown => {
		if (typeof value !== 'string' || !hasControls(value)) {
			return value
		}
		const to = withoutControls(value)
		if (note && !seen.has(value)) {
			seen.add(value)
			cleaned.push({ name: value, renamed: to })
		}
		return to
	}
	const proxies = Array.isArray(document.proxies) ? document.proxies : undefined
	const groups = Array.isArray(document['proxy-groups']) ? document['proxy-groups'] : undefined
	const rules = Array.isArray(document.rules) ? document.rules : undefined
	const cleanedProxies = proxies?.map(proxy => isObject(proxy)
		? { ...proxy, name: clean(proxy.name, true), ...('dialer-proxy' in proxy ? { 'dialer-proxy': clean(proxy['dialer-proxy'], false) } : {}) }
		: proxy)
	const cleanedGroups = groups?.map(group => isObject(group)
		? { ...group, name: clean(group.name, false), ...(Array.isArray(group.proxies) ? { proxies: group.proxies.map(member => clean(member, false)) } : {}) }
		: group)
	const cleanedRules = rules?.map(rule => clean(rule, false))
	if (cleaned.length === 0 && JSON.stringify(cleanedGroups) === JSON.stringify(groups) && JSON.stringify(cleanedRules) === JSON.stringify(rules)) {
		return { document, cleaned }
	}
	return {
		document: {
			...document,
			...(cleanedProxies ? { proxies: cleanedProxies } : {}),
			...(cleanedGroups ? { 'proxy-groups': cleanedGroups } : {}),
			...(cleanedRules ? { rules: cleanedRules } : {}),
		},
		cleaned,
	}
}
