import { isLiteral, type KeyWithValues, keyWithValues, literal, type MessageValue } from '../i18n/message'
import type { ProviderKind } from './errors'

// What an import changed or left out of a document that still imports:
// nodes renamed because their name was taken, groups the core has no
// counterpart for, DNS rules that could not be kept, groups that matched
// no node. Each is told in its own notice, beside those of the nodes and
// lines left out.

export interface ProviderDocuments {
	kind: ProviderKind
	name: string
	// the documents after the first
	count: number
}

const KIND_LABELS: Readonly<Record<ProviderKind, string>> = {
	proxy: 'subscriptions.proxyProvider',
	rule: 'subscriptions.ruleProvider',
}

export interface RenamedNode {
	// the line of a client configuration list; none in a Clash document
	line?: number
	name: string
	renamed: string
}

// A provider downloaded directly although the document names a node to
// download it through.
export interface FetchedDirectly {
	kind: ProviderKind
	name: string
	proxy: string
}

// A proxy provider left out, and why in the user's language ("its address
// "机场订阅链接" is not an http or https URL").
export interface LeftOutProvider {
	name: string
	reason: KeyWithValues
}

export interface LeftOutGroup {
	name: string
	// Why, in the user's language: "type relay", "option interface-name",
	// "no member left".
	reason: KeyWithValues
}

export interface ImportNotes {
	renamed: RenamedNode[]
	groups: LeftOutGroup[]
	// each as the document wrote it, in JSON
	dnsRules: string[]
	// groups that matched no node: left out, their rules sent direct
	unmatchedGroups: string[]
	// The nodes that run without the post-quantum check of REALITY their
	// links asked for (`pqv`), which the core does not have.
	pqv?: string[]
	// The documents of a YAML text after the first, which is the one read.
	laterYamlDocuments?: number
	// Groups whose nodes were all left out: left out too, their rules sent
	// direct.
	emptyGroups?: string[]
	// Providers whose YAML holds documents after the first, which is read.
	providerDocuments?: ProviderDocuments[]
	providers?: LeftOutProvider[]
	fetchedDirectly?: FetchedDirectly[]
	// Rule providers' lines of kinds the core cannot carry, by provider.
	ruleProviderLines?: Array<{ name: string, count: number }>
	// The nodes that point at this computer among nodes elsewhere: a list's
	// placeholders, never picked by themselves.
	placeholders?: string[]
	// The AmneziaWG nodes that run as WireGuard without their junk packets.
	amneziaJunk?: string[]
	// Node names with control characters in them, as they were cleaned.
	cleaned?: RenamedNode[]
	// A client list's sections of the client's own settings, left out.
	clientSettings?: Array<{ section: string, count: number }>
}

// The notes of `holder`, made on first use: a report without any keeps
// the shape it had.
export function notesOf(holder: { notes?: ImportNotes }): ImportNotes {
	holder.notes ??= { renamed: [], groups: [], dnsRules: [], unmatchedGroups: [] }
	return holder.notes
}

// The groups left without a node, made on first use.
export function emptyGroupsOf(holder: { notes?: ImportNotes }): string[] {
	const notes = notesOf(holder)
	notes.emptyGroups ??= []
	return notes.emptyGroups
}

// `parts` one after the other, `separator` between them: one literal when
// every part is one, else records of `key` ("{first}<separator>{rest}"),
// whose texts each language gives.
export function joined(parts: readonly MessageValue[], separator: string, key: string): MessageValue {
	if (parts.length === 0 || parts.every(isLiteral)) {
		return literal(parts.map(part => (part as { literal: string }).literal).join(separator))
	}
	return parts.reduceRight((rest, first) => keyWithValues(key, { first, rest }))
}

export function renamedText(renamed: readonly RenamedNode[]): MessageValue {
	return joined(renamed.map(({ line, name, renamed: to }) => line === undefined
		? literal(`${name} → ${to}`)
		: keyWithValues('subscriptions.atLine', { line, detail: literal(`${name} → ${to}`) })), '; ', 'subscriptions.skipGroupNext')
}

// Lists repeat names (one per server of a region, say); the core needs each
// tag once, so a later node gets the first free " 2", " 3" … after its name,
// as share-link lists are converted.
export function freeName(name: string, taken: ReadonlySet<string>): string {
	let n = 2
	while (taken.has(`${name} ${n}`)) {
		n++
	}
	return `${name} ${n}`
}

export function leftOutGroupsText(groups: readonly LeftOutGroup[]): MessageValue {
	return joined(groups.map(({ name, reason }) => keyWithValues('subscriptions.groupWithReason', { name: literal(name), reason })),
		'; ', 'subscriptions.skipGroupNext')
}

export function noteNotices(notes: ImportNotes | undefined): KeyWithValues[] {
	if (notes === undefined) {
		return []
	}
	const notices: Array<[key: string, count: number, value: string, text: () => MessageValue]> = [
		['subscriptions.renamedNodes', notes.renamed.length, 'names', () => renamedText(notes.renamed)],
		['subscriptions.skippedGroups', notes.groups.length, 'groups', () => leftOutGroupsText(notes.groups)],
		['subscriptions.skippedDnsRules', notes.dnsRules.length, 'rules', () => literal(notes.dnsRules.join('; '))],
		['subscriptions.unmatchedGroups', notes.unmatchedGroups.length, 'groups', () => literal(notes.unmatchedGroups.join('; '))],
		['subscriptions.emptyGroups', notes.emptyGroups?.length ?? 0, 'groups', () => literal(notes.emptyGroups!.join('; '))],
		['subscriptions.skippedProviders', notes.providers?.length ?? 0, 'providers', () => joined(notes.providers!.map(({ name, reason }) =>
			keyWithValues('subscriptions.groupWithReason', { name: literal(name), reason })), '; ', 'subscriptions.skipGroupNext')],
		['subscriptions.fetchedDirectly', notes.fetchedDirectly?.length ?? 0, 'providers', () => joined(notes.fetchedDirectly!.map(({ name, proxy }) =>
			keyWithValues('subscriptions.providerThrough', { name: literal(name), proxy: literal(proxy) })), '; ', 'subscriptions.skipGroupNext')],
	]
	const pqv = notes.pqv ?? []
	notices.push(['subscriptions.droppedPqv', pqv.length, 'names', () => literal(pqv.join(', '))])
	const junk = notes.amneziaJunk ?? []
	notices.push(['subscriptions.droppedAmneziaJunk', junk.length, 'names', () => literal(junk.join(', '))])
	const placeholders = notes.placeholders ?? []
	notices.push(['subscriptions.placeholderNodes', placeholders.length, 'names', () => literal(placeholders.join(', '))])
	const cleaned = notes.cleaned ?? []
	notices.push(['subscriptions.cleanedNames', cleaned.length, 'names', () => literal(cleaned.map(({ renamed }) => renamed).join(', '))])
	const settings = notes.clientSettings ?? []
	notices.push(['subscriptions.clientSettings', settings.reduce((sum, { count }) => sum + count, 0), 'sections',
		() => literal(settings.map(({ section, count }) => `[${section}] (${count})`).join(', '))])
	const documents = notes.laterYamlDocuments ?? 0
	return [
		...notices.filter(([, count]) => count > 0)
			.map(([key, count, value, text]) => keyWithValues(key, { count, [value]: text() })),
		...(documents > 0 ? [keyWithValues('subscriptions.laterYamlDocuments', { count: documents })] : []),
		...(notes.ruleProviderLines ?? []).map(({ name, count }) => keyWithValues('subscriptions.skippedRuleProviderLines', {
			name: literal(name), count,
		})),
		...(notes.providerDocuments ?? []).map(({ kind, name, count }) => keyWithValues('subscriptions.providerLaterYamlDocuments', {
			kind: { key: KIND_LABELS[kind] }, name: literal(name), count,
		})),
	]
}
