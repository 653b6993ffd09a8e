import { isObject } from '../isObject'
import type { SubscriptionRecord } from './record'

// Reading the version-1 sync payload that a paired device answers with,
// and merging its subscriptions into ours. The conversion of each entry is
// the caller's (it needs the native side); everything else is here.

export const BAD_PAYLOAD = 'lan.syncBadPayload'

export interface LanSyncEntry {
	name: string
	url: string
	content: string
}

export interface LanSyncSelection {
	activeUrl: string | null
	activeName: string | null
	node: string | null
	chain: string[]
}

export interface LanSyncPayload {
	entries: LanSyncEntry[]
	selection: LanSyncSelection
}

const text = (value: unknown): string => typeof value === 'string' ? value : ''
const textOrNull = (value: unknown): string | null => typeof value === 'string' ? value : null

// The payload, or an Error with "lan.syncBadPayload". A peer's text is
// outside input: entries without a non-empty text content are dropped, and
// every other field falls back to empty when it has the wrong type.
export function readLanSyncPayload(payload: string): LanSyncPayload {
	let parsed: unknown
	try {
		parsed = JSON.parse(payload)
	} catch {
		throw new Error(BAD_PAYLOAD)
	}
	if (!isObject(parsed) || parsed.v !== 1 || !Array.isArray(parsed.subs)) {
		throw new Error(BAD_PAYLOAD)
	}
	const entries = parsed.subs.filter(isObject)
		.map(entry => ({ name: text(entry.name), url: text(entry.url), content: text(entry.content) }))
		.filter(entry => entry.content.trim() !== '')
	const sel = isObject(parsed.sel) ? parsed.sel : {}
	return {
		entries,
		selection: {
			activeUrl: textOrNull(sel.activeUrl),
			activeName: textOrNull(sel.activeName),
			node: textOrNull(sel.node),
			chain: Array.isArray(sel.chain) ? sel.chain.filter((id): id is string => typeof id === 'string') : [],
		},
	}
}

// Records match by address, or by name when there is none.
export function syncKey(name: string, url: string): string {
	return url !== '' ? `u:${url}` : `n:${name}`
}

export interface TakenEntry {
	entry: LanSyncEntry
	// The entry's content after conversion.
	raw: string
}

// Existing records first (matching ones updated in place), then the new
// ones. Two entries with one key update the same record twice.
export function mergeSynced(existing: readonly SubscriptionRecord[], taken: readonly TakenEntry[], now: string,
	newId: () => string): SubscriptionRecord[] {
	const list = existing.map(record => ({ ...record }))
	const byKey = new Map<string, SubscriptionRecord>()
	for (const record of list) {
		const key = syncKey(record.name, record.url)
		if (!byKey.has(key)) {
			byKey.set(key, record)
		}
	}
	for (const { entry, raw } of taken) {
		const key = syncKey(entry.name, entry.url)
		const match = byKey.get(key)
		if (match) {
			if (entry.name !== '') {
				match.name = entry.name
			}
			match.raw = raw
			match.sourceRaw = entry.content
			match.updatedAt = now
			continue
		}
		const record: SubscriptionRecord = {
			id: newId(),
			name: entry.name || entry.url || 'sub',
			url: entry.url,
			raw,
			sourceRaw: entry.content,
			updatedAt: now,
		}
		list.push(record)
		byKey.set(key, record)
	}
	return list
}

// The record the peer had active: by address first, then by name.
export function syncedActive(records: readonly SubscriptionRecord[], selection: LanSyncSelection): SubscriptionRecord | undefined {
	const { activeUrl, activeName } = selection
	return (activeUrl ? records.find(record => record.url === activeUrl) : undefined)
		?? (activeName !== null ? records.find(record => record.name === activeName) : undefined)
}

// The peer's node choice, kept only where it names something of ours.
export function syncedChoice(selection: LanSyncSelection, nodeIds: readonly string[], automaticId: string): { node?: string, chain: string[] } {
	const known = new Set(nodeIds)
	const node = selection.node !== null && (known.has(selection.node) || selection.node === automaticId) ? selection.node : undefined
	return { ...(node !== undefined ? { node } : {}), chain: selection.chain.filter(id => known.has(id)) }
}
