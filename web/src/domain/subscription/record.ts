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
}

// Records taken over from older versions or peers may lack fields; those
// without text id, name, url, raw and updatedAt are dropped.
export function usableRecords(list: unknown[]): SubscriptionRecord[] {
	return list.filter((item): item is SubscriptionRecord => {
		if (typeof item !== 'object' || item === null) {
			return false
		}
		const record = item as Record<string, unknown>
		return ['id', 'name', 'url', 'raw', 'updatedAt'].every(field => typeof record[field] === 'string')
	})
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
