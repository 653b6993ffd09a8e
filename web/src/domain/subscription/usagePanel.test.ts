import { describe, expect, it } from 'vitest'

import { usagePanel } from './usagePanel'

const GIB = 1024 ** 3

describe('overview usage panel', () => {
	it.each([
		['upload 1 GiB, download 2 GiB of 10 GiB', { upload: GIB, download: 2 * GIB, total: 10 * GIB }, true, true,
			{ used: 3 * GIB, total: 10 * GIB, percent: 30, remaining: { amount: '7.0', unit: 'GB' }, caption: 'overview.remainingTraffic' }],
		['more used than the total', { upload: 8 * GIB, download: 4 * GIB, total: 10 * GIB }, true, true,
			{ used: 12 * GIB, total: 10 * GIB, percent: 100, remaining: { amount: '0', unit: 'B' }, caption: 'overview.remainingTraffic' }],
		['no total, loaded', { upload: 1, download: 2 }, true, true,
			{ used: 3, percent: 0, caption: 'overview.usageIsManagedByYour' }],
		['a zero total counts as none', { upload: 1, download: 2, total: 0 }, true, true,
			{ used: 3, percent: 0, caption: 'overview.usageIsManagedByYour' }],
		['a total without upload and download', { total: 10, download: 2 }, true, true,
			{ total: 10, percent: 0, caption: 'overview.usageIsManagedByYour' }],
		['a sum past the safe integers', { upload: Number.MAX_SAFE_INTEGER, download: 1, total: 10 }, true, true,
			{ total: 10, percent: 0, caption: 'overview.usageIsManagedByYour' }],
		['no usage record', undefined, true, true, { percent: 0, caption: 'overview.usageIsManagedByYour' }],
		['imported but nothing loaded', undefined, true, false, { percent: 0, caption: 'overview.noActiveSubscription' }],
		['no imported subscription ignores a record', { upload: 1, download: 2, total: 10 }, false, true,
			{ percent: 0, caption: 'overview.noActiveSubscription' }],
	] as const)('%s', (_, usage, imported, loaded, expected) => {
		expect(usagePanel(usage, imported, loaded)).toEqual(expected)
	})

	it.each([
		[1_700_000_000, 1_700_000_000_000],
		[0, undefined],
		[-5, undefined],
		[8_640_000_000_001, undefined],
	])('expiry %j', (expire, expiresAt) => {
		expect(usagePanel({ expire }, true, true).expiresAt).toBe(expiresAt)
	})
})
