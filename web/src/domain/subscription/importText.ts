import { isClientIni, parseClientIni } from '../clientIni/parse'
import { cleanControlNames, convertClashDocument, renameRepeatedProxies } from './clashDocument'
import { cleanSingBoxControlNames } from './controlNames'
import { refused, unsupportedPart } from './errors'
import { emptyGroupsOf, noteNotices, notesOf } from './importNotes'
import { MAX_PROFILE_BYTES, MAX_SUBSCRIPTION_BYTES, utf8Length } from './limits'
import { type CheckNodes, leaveOutFaultyNodes } from './nodeFaults'
import { isShareLinkList } from './linkList'
import { notADocumentKey } from './notADocument'
import { foldedDocument, normalizeProfile, placeEndpoints, placeholderNodes, profileNodes } from './normalize'
import { type Mapping, type NodeConverter, type Outbound, type ProviderLoader, type ResolvedProviders, resolveProviders } from './providers'
import type { RuleListReader } from './ruleLists'
import { isObject } from '../isObject'
import { stripJsonComments } from './jsonComments'
import { amneziaJunkOnly, asLinkFault, countingConverter, emptySkipReport, noUsableNodes, type SkipReport, skippedProxy } from './skipped'
import { depthOf, laterYamlDocuments, readYaml, readYamlHere, type YamlReader, YamlTooComplexError } from './yaml'

// The import of one subscription text into a profile configuration: format
// detection, the four strategies and the normalisation.

export type ConvertNodes = (text: string) => Promise<string>
export type SubscriptionFormat = 'client-ini' | 'sing-box' | 'clash' | 'share-links'

const BASE64_TEXT = /^[A-Za-z0-9+/_-]+={0,2}$/

function decodeBase64Utf8(compact: string): string | undefined {
	try {
		const standard = compact.replace(/-/g, '+').replace(/_/g, '/')
		const binary = atob(standard)
		const bytes = Uint8Array.from(binary, char => char.charCodeAt(0))
		return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
	} catch {
		return undefined
	}
}

// A JSON object with comments, as sing-box reads its documents (YAML would
// take a comment for part of a key or a value); undefined for any other
// text, which YAML reads.
function readCommentedJson(text: string): Record<string, unknown> | undefined {
	const body = text.replace(/^\uFEFF/, '')
	if (!/^\s*[{/]/.test(body)) {
		return undefined
	}
	const stripped = stripJsonComments(body)
	if (stripped === undefined || !stripped.trimStart().startsWith('{')) {
		return undefined
	}
	let value: unknown
	try {
		value = JSON.parse(stripped)
	} catch {
		return undefined
	}
	depthOf(value)
	value = foldedDocument(value)
	return isObject(value) ? value : undefined
}

export interface Detected {
	format: SubscriptionFormat
	raw: string
	document: unknown
}

// The text to read (a Base64 client configuration list decoded), or what
// it is when the client configuration list test already tells.
function unwrapped(text: string): Detected | string {
	let raw = text
	const compact = text.trim().replace(/\s+/g, '')
	if (compact.length >= 8 && BASE64_TEXT.test(compact)) {
		const decoded = decodeBase64Utf8(compact)
		if (decoded !== undefined && isClientIni(decoded)) {
			raw = decoded
		}
	}
	if (isClientIni(raw)) {
		return { format: 'client-ini', raw, document: undefined }
	}
	if (isShareLinkList(raw)) {
		return { format: 'share-links', raw, document: raw }
	}
	return raw
}

function unreadable(error: unknown): Error {
	return refused(error instanceof YamlTooComplexError ? 'error.subscriptionTooComplex' : 'error.subscriptionNotSingBox')
}

function classified(raw: string, document: unknown): Detected {
	if (isObject(document) && 'outbounds' in document) {
		return { format: 'sing-box', raw, document }
	}
	if (isObject(document) && ['proxies', 'proxy-groups', 'proxy-providers', 'rules', 'rule-providers'].some(key => key in document)) {
		return { format: 'clash', raw, document }
	}
	if (typeof document === 'string') {
		return { format: 'share-links', raw, document }
	}
	throw refused('error.subscriptionNotSingBox')
}

export function detectSubscriptionFormat(text: string): Detected {
	const raw = unwrapped(text)
	if (typeof raw !== 'string') {
		return raw
	}
	let document: unknown
	try {
		document = readCommentedJson(raw) ?? readYaml(raw)
	} catch (error) {
		throw unreadable(error)
	}
	return classified(raw, document)
}

// As `detectSubscriptionFormat`, with the YAML read by `read`.
export async function readSubscriptionFormat(text: string, read: YamlReader): Promise<Detected> {
	const raw = unwrapped(text)
	if (typeof raw !== 'string') {
		return raw
	}
	let document: unknown
	try {
		document = readCommentedJson(raw) ?? await read(raw)
	} catch (error) {
		throw unreadable(error)
	}
	return classified(raw, document)
}

export function parseOutbounds(text: string): Outbound[] {
	let parsed: unknown
	try {
		parsed = JSON.parse(text)
	} catch {
		throw refused('error.subscriptionNoOutbounds')
	}
	if (!isObject(parsed) || !Array.isArray(parsed.outbounds)) {
		throw refused('error.subscriptionNoOutbounds')
	}
	return parsed.outbounds as Outbound[]
}

export interface ImportOptions {
	convertNodes: ConvertNodes
	loadProvider?: ProviderLoader
	// The outbounds and endpoints of a profile the core would refuse.
	checkNodes?: CheckNodes
	// The subscription's and its providers' YAML reader (default: here).
	readYaml?: YamlReader
	// The reader of downloaded rule lists (default: here).
	readRuleList?: RuleListReader
	// What was left out, when anything was.
	onSkipped?: (report: SkipReport) => void
}

// What the providers changed of what they brought, for the import's notice.
function noteProvided(report: SkipReport, resolved: ResolvedProviders): void {
	if (resolved.renamed.length > 0) {
		notesOf(report).renamed.push(...resolved.renamed)
	}
	if (resolved.unusable.length > 0) {
		notesOf(report).providers = resolved.unusable.map(({ name, reason }) => ({ name, reason }))
	}
	if (resolved.skippedRuleLines.length > 0) {
		notesOf(report).ruleProviderLines = [...resolved.skippedRuleLines]
	}
	if (resolved.fetchedDirectly.length > 0) {
		notesOf(report).fetchedDirectly = [...resolved.fetchedDirectly]
	}
	if (resolved.laterDocuments.length > 0) {
		const notes = notesOf(report)
		notes.providerDocuments = [...notes.providerDocuments ?? [], ...resolved.laterDocuments]
	}
}

async function importDocument(detected: Detected, options: ImportOptions, report: SkipReport): Promise<Mapping> {
	const convertNodes = countingConverter(options.convertNodes, report)
	const convert: NodeConverter = async text => ({ outbounds: parseOutbounds(await convertNodes(text)) })
	switch (detected.format) {
	case 'sing-box': {
		const clean = cleanSingBoxControlNames(detected.document as Mapping)
		if (clean.cleaned.length > 0) {
			notesOf(report).cleaned = clean.cleaned
		}
		return clean.document
	}
	case 'share-links':
		return { outbounds: parseOutbounds(await convertNodes(detected.raw)) }
	case 'clash': {
		const clean = cleanControlNames(detected.document as Mapping)
		if (clean.cleaned.length > 0) {
			notesOf(report).cleaned = clean.cleaned
		}
		const { document, renamed } = renameRepeatedProxies(clean.document)
		if (renamed.length > 0) {
			notesOf(report).renamed.push(...renamed)
		}
		const resolved = await resolveProviders(document, options.loadProvider, convert, options.readYaml,
			options.readRuleList)
		noteProvided(report, resolved)
		const proxies = resolved.source.proxies as unknown[]
		// With no node of its own, a document whose providers were left out
		// is refused for the first of them.
		if (proxies.length === 0 && resolved.outbounds.length === 0 && resolved.unusable.length > 0) {
			throw resolved.unusable[0].refusal
		}
		const base = proxies.length === 0 && resolved.outbounds.length > 0
			? []
			: parseOutbounds(await convertNodes(JSON.stringify({ proxies })))
		const convertedTags = new Set(base.map(outbound => outbound.tag))
		const junk = proxies.filter(amneziaJunkOnly).map(proxy => (proxy as Mapping).name as string).filter(name => convertedTags.has(name))
		if (junk.length > 0) {
			notesOf(report).amneziaJunk = junk
		}
		return convertClashDocument(resolved.source, [...base, ...resolved.outbounds], report, resolved)
	}
	case 'client-ini': {
		const parsed = parseClientIni(detected.raw)!
		report.lines.push(...parsed.skipped)
		if (parsed.cleaned.length > 0) {
			notesOf(report).cleaned = parsed.cleaned
		}
		if (parsed.settings.length > 0) {
			notesOf(report).clientSettings = parsed.settings
		}
		if (parsed.renamed.length > 0) {
			notesOf(report).renamed.push(...parsed.renamed)
		}
		const iniConvert: NodeConverter = async text => {
			if (isClientIni(text)) {
				const nodesOnly = parseClientIni(text)!
				const source = nodesOnly.source
				const groups = source['proxy-groups'] as unknown[]
				const rules = source.rules as unknown[]
				if (groups.length > 0 || rules.length > 0 || Object.keys(source['proxy-providers'] as object).length > 0
					|| Object.keys(source['rule-providers'] as object).length > 0) {
					throw unsupportedPart('subscriptions.refusalRemoteNodesOnly')
				}
				const wireguard = nodesOnly.wireguard.length === 0
					? []
					: parseOutbounds(await convertNodes(JSON.stringify({ proxies: nodesOnly.wireguard })))
				const converted = new Set(wireguard.map(outbound => outbound.tag))
				report.nodes.push(...nodesOnly.wireguard.filter(proxy => !converted.has(proxy.name)).map(skippedProxy))
				return { outbounds: [...nodesOnly.outbounds, ...wireguard] }
			}
			return convert(text)
		}
		const resolved = await resolveProviders(parsed.source, options.loadProvider, iniConvert, options.readYaml,
			options.readRuleList)
		noteProvided(report, resolved)
		const iniTags = new Set(parsed.outbounds.map(outbound => outbound.tag))
		const foreign = (resolved.source.proxies as Mapping[]).filter(proxy => !iniTags.has(proxy.name))
		const converted = foreign.length === 0
			? []
			: parseOutbounds(await convertNodes(JSON.stringify({ proxies: foreign })))
		return convertClashDocument(resolved.source, [...parsed.outbounds, ...converted, ...resolved.outbounds],
			report, resolved, new Set(parsed.skippedNames))
	}
	}
}

// The profile configuration as JSON text.
export async function importSubscriptionText(text: string, options: ImportOptions): Promise<string> {
	if (utf8Length(text) > MAX_SUBSCRIPTION_BYTES) {
		throw refused('error.subscriptionTooLarge')
	}
	const notADocument = notADocumentKey(text)
	if (notADocument !== undefined) {
		throw refused(notADocument)
	}
	const report = emptySkipReport()
	const detected = await readSubscriptionFormat(text, options.readYaml ?? readYamlHere)
	const laterDocuments = detected.format === 'clash' || detected.format === 'sing-box' ? laterYamlDocuments(detected.raw) : 0
	if (laterDocuments > 0) {
		notesOf(report).laterYamlDocuments = laterDocuments
	}
	const document = await importDocument(detected, options, report)
	if (detected.format !== 'sing-box') {
		placeEndpoints(document)
	}
	const profile = JSON.stringify(document)
	// A converted document can outgrow its text: rule providers bring up to
	// 16 MiB of rules each.
	if (detected.format !== 'sing-box' && utf8Length(profile) > MAX_PROFILE_BYTES) {
		throw refused('error.profileTooLarge')
	}
	let config
	try {
		const normalized = normalizeProfile(profile)
		config = normalized.config
		if (normalized.droppedDnsRules.length > 0) {
			notesOf(report).dnsRules.push(...normalized.droppedDnsRules)
		}
	} catch (error) {
		const skipped = report.nodes.length > 0 || report.lines.length > 0
		throw skipped && error instanceof Error && error.message === 'error.subscriptionNoNodes' ? noUsableNodes(report) : error
	}
	// Without the native check, the nodes dialled through one that is not
	// there are still left out.
	const faulty = leaveOutFaultyNodes(config, options.checkNodes ? await options.checkNodes(JSON.stringify(config)) : [])
	report.nodes.push(...faulty.nodes.map(node => asLinkFault(report, node)))
	if (faulty.groups.length > 0) {
		emptyGroupsOf(report).push(...faulty.groups)
	}
	if (profileNodes(config).length === 0) {
		throw noUsableNodes(report)
	}
	const placeholders = placeholderNodes(profileNodes(config))
	if (placeholders.length > 0) {
		notesOf(report).placeholders = placeholders.map(node => node.id)
	}
	// Only the nodes that stayed run without their post-quantum check.
	if (report.notes?.pqv !== undefined) {
		const kept = new Set(profileNodes(config).map(node => node.id))
		report.notes.pqv = report.notes.pqv.filter(tag => kept.has(tag))
		if (noteNotices(report.notes).length === 0) {
			delete report.notes
		}
	}
	if (report.nodes.length > 0 || report.lines.length > 0 || report.notes !== undefined) {
		options.onSkipped?.(report)
	}
	return JSON.stringify(config)
}
