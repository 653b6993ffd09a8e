import { describe, expect, it } from 'vitest'

import { appendHistory, HISTORY_LIMIT } from './history'
import { maskIp } from './mask'
import { availabilityScore, connectionScore, figure, sampleStats } from './scores'
import type { UnlockItem, UnlockStatus } from './services'
import { batches, readUnlockItems, statusLabel } from './services'

describe('sample statistics and the connection score', () => {
	it.each([
		['one failed', [100, 120, null], 110, 20, 33.3, 62],
		['all failed', [null, null, null], null, null, 100, 0],
		['all good', [100, 100, 100], 100, 0, 0, 95],
		['a failure between two good ones', [100, null, 300], 200, null, 33.3, 47],
		['only two samples', [100, 120], 110, 20, 0, null],
		['none', [], null, null, null, null],
		['slow and unsteady', [2000, 100, 1500], 1200, 1650, 0, 30],
	])('%s', (_, samples, latency, jitter, failure, score) => {
		const stats = sampleStats(samples)
		expect(figure(stats.latency, ' ms')).toBe(figure(latency, ' ms'))
		expect(stats.jitter).toBe(jitter)
		expect(stats.failure === null ? null : Math.round(stats.failure * 10) / 10).toBe(failure)
		expect(connectionScore(samples)).toBe(score)
	})

	it('counts negative and non-finite samples as failed', () => {
		expect(sampleStats([-1, Number.NaN, 50]).failure).toBeCloseTo(200 / 3)
	})

	it.each([
		[null, ' ms', '—'], [undefined, ' Mbps', '—'], [110, ' ms', '110 ms'], [33.333, '%', '33.3%'], [12.04, ' Mbps', '12 Mbps'],
		[0, '', '0'],
	] as const)('figure(%s, %j) = %j', (value, unit, written) => {
		expect(figure(value, unit)).toBe(written)
	})
})

describe('availability score', () => {
	const item = (serviceId: string, status: UnlockStatus): UnlockItem => ({ serviceId, status, region: '' })
	it.each([
		['available, partial, unknown, blocked', [item('a', 'available'), item('b', 'partial'), item('c', 'unknown'), item('d', 'region_blocked')], 3, 50],
		['only unknown', [item('a', 'unknown'), item('b', 'unknown')], 0, null],
		['nothing', [], 0, null],
		['the later result of a service wins', [item('a', 'unreachable'), item('a', 'available')], 1, 100],
		['a later unknown drops the earlier observation', [item('a', 'available'), item('a', 'unknown'), item('b', 'partial')], 1, 50],
		['two partial', [item('a', 'partial'), item('b', 'partial'), item('c', 'unreachable')], 3, 33],
	])('%s', (_, items, observed, score) => {
		expect(availabilityScore(items)).toEqual({ observed, score })
	})

	it('reads only well-formed batch items', () => {
		expect(readUnlockItems([
			{ serviceId: 'netflix', status: 'available', region: 'US', latencyMs: 3 },
			{ serviceId: 'claude', status: 'region_blocked' },
			{ serviceId: 'x', status: 'maybe' },
			null,
			'netflix',
		])).toEqual([{ serviceId: 'netflix', status: 'available', region: 'US' }, { serviceId: 'claude', status: 'region_blocked', region: '' }])
		expect(statusLabel(undefined)).toBe('unlock.pending')
		expect(statusLabel('region_blocked')).toBe('unlock.regionBlocked')
		expect(batches(['a', 'b', 'c', 'd', 'e'])).toEqual([['a', 'b', 'c', 'd'], ['e']])
	})
})

describe('masked addresses', () => {
	it.each([
		['203.0.113.7', '203.***.***.7'],
		['2001:db8::1', '2001:••••:••••'],
		['', '—'],
		[null, '—'],
		['host', 'host:••••:••••'],
	])('%j → %j', (ip, masked) => {
		expect(maskIp(ip)).toBe(masked)
	})
})

describe('history', () => {
	it('keeps the last ten runs per node, oldest first', () => {
		let history: ReadonlyMap<string, readonly { checkedAt: string, samples: (number | null)[] }[]> = new Map()
		for (let i = 1; i <= 12; i++) {
			history = appendHistory(history, 'a', { checkedAt: String(i), samples: [i] })
		}
		history = appendHistory(history, 'b', { checkedAt: 'b1', samples: [] })
		expect(history.get('a')?.map(entry => entry.checkedAt)).toEqual(['3', '4', '5', '6', '7', '8', '9', '10', '11', '12'])
		expect(history.get('a')).toHaveLength(HISTORY_LIMIT)
		expect(history.get('b')).toHaveLength(1)
	})
})
