import { isObject } from '../isObject'
import { freeName, type RenamedNode } from './importNotes'

// Names with control characters in them (a converter leaves "\r" at the
// end of every name; a tab, ESC, NUL or DEL in others) cannot be node
// tags: each run of them becomes a space and the name is trimmed.

// eslint-disable-next-line no-control-regex
const CONTROL_RUN = /[\u0000-\u001F\u007F-\u009F]+/g
// eslint-disable-next-line no-control-regex
const HAS_CONTROL = /[\u0000-\u001F\u007F-\u009F]/

export function hasControls(text: string): boolean {
	return HAS_CONTROL.test(text)
}

export function withoutControls(text: string): string {
	return text.replace(CONTROL_RUN, ' ').replace(/ {2,}/g, ' ').trim()
}

type Mapping = Record<string, unknown>

// The fields of an outbound or endpoint that name one.
const NODE_FIELDS = ['tag', 'outbounds', 'default', 'detour']

const listOf = (value: unknown): unknown[] | undefined => Array.isArray(value) ? value : undefined

// A sing-box document with its outbounds' and endpoints' tags cleaned, and
// every field that names one of them (a group's members and default, a
// detour, a route rule's outbound, the route's final, a DNS server's or a
// rule set's download detour) following, so that what named the node still
// does. A cleaned tag another tag already has gets the first free " 2",
// " 3" … after it, as repeated names do elsewhere. Answers the document
// (itself when nothing changed) and the tags cleaned.
export function cleanSingBoxControlNames(document: Mapping): { document: Mapping, cleaned: RenamedNode[] } {
	const tagged = [...listOf(document.outbounds) ?? [], ...listOf(document.endpoints) ?? []].filter(isObject)
	const tags = tagged.map(item => item.tag).filter((tag): tag is string => typeof tag === 'string')
	if (!tags.some(hasControls)) {
		return { document, cleaned: [] }
	}
	const taken = new Set(tags.filter(tag => !hasControls(tag)))
	const renamed = new Map<string, string>()
	const cleaned: RenamedNode[] = []
	for (const tag of tags) {
		if (!hasControls(tag) || renamed.has(tag)) {
			continue
		}
		const plain = withoutControls(tag)
		const to = plain !== '' && !taken.has(plain) ? plain : freeName(plain, taken)
		taken.add(to)
		renamed.set(tag, to)
		cleaned.push({ name: tag, renamed: to })
	}
	const name = (value: unknown): unknown => typeof value === 'string' ? renamed.get(value) ?? value : value
	const withNames = (item: unknown, fields: readonly string[]): unknown => {
		if (!isObject(item)) {
			return item
		}
		const copy: Mapping = { ...item }
		for (const field of fields) {
			if (field in copy) {
				copy[field] = Array.isArray(copy[field]) ? (copy[field] as unknown[]).map(name) : name(copy[field])
			}
		}
		return copy
	}
	const result: Mapping = { ...document }
	for (const key of ['outbounds', 'endpoints']) {
		const list = listOf(document[key])
		if (list) {
			result[key] = list.map(item => withNames(item, NODE_FIELDS))
		}
	}
	if (isObject(document.route)) {
		const route: Mapping = { ...document.route, ...(typeof document.route.final === 'string' ? { final: name(document.route.final) } : {}) }
		// A logical rule's own rules name no outbound: the outbound is its own.
		const rules = listOf(document.route.rules)
		if (rules) {
			route.rules = rules.map(rule => withNames(rule, ['outbound']))
		}
		const sets = listOf(document.route.rule_set)
		if (sets) {
			route.rule_set = sets.map(set => withNames(set, ['download_detour']))
		}
		result.route = route
	}
	if (isObject(document.dns)) {
		const servers = listOf(document.dns.servers)
		result.dns = servers ? { ...document.dns, servers: servers.map(server => withNames(server, ['detour'])) } : document.dns
	}
	return { document: result, cleaned }
}
