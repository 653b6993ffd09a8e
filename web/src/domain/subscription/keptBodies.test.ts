import { describe, expect, it } from 'vitest'

import { heldBodies, restoreKeptBodies, withoutKeptBodies } from './keptBodies'
import type { SubscriptionRecord } from './record'

function record(id: string, raw: string, sourceRaw = `source of ${id}`): SubscriptionRecord {
	return { id, name: id, url: `https://${id}.example/sub`, raw, sourceRaw, updatedAt: '2026-01-01T00:00:00.000Z' }
}

describe('a save sends only the texts that changed', () => {
	it('leaves the texts of unchanged records out and names them, however large the list', () => {
		const provider = 'x'.repeat(2 * 1024 * 1024)
		const stored = Array.from({ length: 50 }, (_, i) => record(`s${i}`, provider + i))
		const held = heldBodies(stored)
		const next = [...stored, record('new', '{"outbounds":[]}')]
		next[3] = { ...next[3], raw: 'edited' }
		const { sent, kept } = withoutKeptBodies(next, held)
		expect(kept).toHaveLength(49)
		expect(kept).not.toContain('s3')
		expect(kept).not.toContain('new')
		expect(JSON.stringify(sent).length).toBeLessThan(64 * 1024)
		// What the native side rebuilds is the list the page meant.
		const restored = restoreKeptBodies(JSON.stringify(sent), kept, JSON.stringify(stored))
		expect(JSON.parse(restored)).toEqual(next)
	})

	it('sends every text of a record whose source alone changed, and of one never stored', () => {
		const held = heldBodies([record('a', 'raw')])
		const { sent, kept } = withoutKeptBodies([record('a', 'raw', 'new source'), record('b', 'raw')], held)
		expect(kept).toEqual([])
		expect(sent).toEqual([record('a', 'raw', 'new source'), record('b', 'raw')])
	})
})
