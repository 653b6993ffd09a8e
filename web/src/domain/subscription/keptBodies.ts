import type { SubscriptionRecord } from './record'

// A save sends the large texts of a record ("raw", the profile, and
// "sourceRaw", the source as downloaded) only when they changed since the
// page last read or saved the list: the native side keeps each text in a
// file of its own and takes the stored one for every record named as
// kept. An import so costs the same at the first and the fiftieth
// subscription, whatever rule providers the others carry.

export interface HeldBodies {
	raw: string
	sourceRaw: string | undefined
}

// What the native side holds now, by record id.
export function heldBodies(list: readonly SubscriptionRecord[]): Map<string, HeldBodies> {
	return new Map(list.map(record => [record.id, { raw: record.raw, sourceRaw: record.sourceRaw }]))
}

// The list to send, its unchanged records without their texts, and the
// ids of those records.
export function withoutKeptBodies(list: readonly SubscriptionRecord[], held: ReadonlyMap<string, HeldBodies>):
	{ sent: unknown[], kept: string[] } {
	const kept: string[] = []
	const sent = list.map(record => {
		const before = held.get(record.id)
		if (!before || before.raw !== record.raw || before.sourceRaw !== record.sourceRaw) {
			return record
		}
		kept.push(record.id)
		const { raw: _raw, sourceRaw: _source, ...rest } = record
		return rest
	})
	return { sent, kept }
}

// The native side's reading of such a save, for the bridges that keep the
// list in the page (the preview, the tests' fake): each kept record takes
// the texts of the stored record with its id.
export function restoreKeptBodies(data: string, kept: unknown, stored: string | null): string {
	if (!Array.isArray(kept) || kept.length === 0) {
		return data
	}
	const before: unknown = stored === null ? [] : JSON.parse(stored)
	const byId = new Map<unknown, Record<string, unknown>>()
	for (const record of Array.isArray(before) ? before as Array<Record<string, unknown>> : []) {
		if (record !== null && typeof record === 'object' && !byId.has(record.id)) {
			byId.set(record.id, record)
		}
	}
	const list = JSON.parse(data) as Array<Record<string, unknown>>
	return JSON.stringify(list.map(record => {
		const from = kept.includes(record.id) ? byId.get(record.id) : undefined
		return from ? { ...record, raw: from.raw, sourceRaw: from.sourceRaw } : record
	}))
}
