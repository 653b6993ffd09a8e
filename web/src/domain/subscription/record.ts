import { normalizeProfile } from './normalize'
import type { SubscriptionUsage } from './userinfo'

// One stored subscription profile: an element of "subscriptions.json".

export interface SubscriptionRecord {
	id: string
	name: string
	url: string
	// The profile configuration: normalised sing-box JSON text.
	raw: string
	// The source text as downloaded or read.
	sourceRaw: string
	providerAutoUpdate?: boolean
	autoUpdateHours?: number
	// ISO 8601 with milliseconds, UTC.
	updatedAt: string
	usage?: SubscriptionUsage
	// The route rules of `raw` that the user wrote in the rules dialog (the
	// others came with the subscription).
	userRules?: unknown[]
	// What the last import or update left out, as serialized messages
	// (leftOut.ts); absent when nothing was.
	leftOut?: string[]
}

export interface StoredRecords {
	// The records the page shows and keeps, in their stored order.
	usable: SubscriptionRecord[]
	// What the list held that no page can use, exactly as stored: kept in a
	// copy beside the list when the cleaned list is saved.
	unusable: unknown[]
	// Whether a usable record was mended (a missing time filled in), so the
	// stored list differs from `usable`.
	mended: boolean
}

function hasProfile(raw: string): boolean {
	try {
		normalizeProfile(raw)
		return true
	} catch {
		return false
	}
}

// The time of a record that lacks its own: a number another version wrote
// as milliseconds, else when the list was stored, else now.
function fillTime(value: unknown, storedAt: number | null, now: number): string {
	const when = typeof value === 'number' && Number.isFinite(value) ? value : storedAt ?? now
	const date = new Date(when)
	return Number.isNaN(date.getTime()) ? new Date(now).toISOString() : date.toISOString()
}

// Sorts a stored list into what the page keeps and what it cannot use.
// Records taken over from older versions, peers or a hand edit may lack
// fields: one without text id, name, url or raw is of no use; one that has
// them but no text updatedAt keeps its place when its raw is a profile,
// dated by `storedAt` (when the list file last changed, in milliseconds).
export function sortStoredRecords(list: unknown[], storedAt: number | null, now = Date.now()): StoredRecords {
	const sorted: StoredRecords = { usable: [], unusable: [], mended: false }
	for (const item of list) {
		const record = typeof item === 'object' && item !== null && !Array.isArray(item) ? item as Record<string, unknown> : null
		if (!record || !['id', 'name', 'url', 'raw'].every(field => typeof record[field] === 'string')) {
			sorted.unusable.push(item)
		} else if (typeof record.updatedAt === 'string') {
			sorted.usable.push(record as unknown as SubscriptionRecord)
		} else if (hasProfile(record.raw as string)) {
			sorted.usable.push({ ...record, updatedAt: fillTime(record.updatedAt, storedAt, now) } as unknown as SubscriptionRecord)
			sorted.mended = true
		} else {
			sorted.unusable.push(item)
		}
	}
	return sorted
}

const HOUR_MS = 3_600_000

// When the automatic update of a record is due, or undefined when it has none.
export function autoUpdateDue(record: SubscriptionRecord): number | undefined {
	const hours = record.autoUpdateHours
	if (!record.url || record.providerAutoUpdate === false || typeof hours !== 'number' || !Number.isFinite(hours) || hours <= 0) {
		return undefined
	}
	const updated = Date.parse(record.updatedAt)
	return (Number.isNaN(updated) ? 0 : updated) + hours * HOUR_MS
}

// The LAN sync payload, version 1.
export function buildLanSyncPayload(records: SubscriptionRecord[], active: SubscriptionRecord | undefined,
	node: string | null, chain: string[]): string {
	return JSON.stringify({
		v: 1,
		subs: records.map(record => ({ name: record.name, url: record.url, content: record.raw })),
		sel: { activeUrl: active?.url ?? null, activeName: active?.name ?? null, node, chain },
	})
}
