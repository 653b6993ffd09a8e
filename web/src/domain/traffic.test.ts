import { describe, expect, it } from 'vitest'

import { bucketSamples, rateParts, rateText, sparkline } from './traffic'

describe('live traffic', () => {
	it.each([['de', 5120, ['5,0', 'KB/s']], ['fr', 3 * 1048576, ['3,0', 'MB/s']], ['ja', 5120, ['5.0', 'KB/s']], ['de', 20480, ['20', 'KB/s']]] as const)(
		'%s writes %d bytes a second with its decimal mark', (locale, value, parts) => {
			expect(rateParts(value, false, locale)).toEqual(parts)
		})

	it.each([
		[0, '0 B/s'], [1023, '1023 B/s'], [1024, '1.0 KB/s'], [10239, '10.0 KB/s'], [10240, '10 KB/s'],
		[1048575, '1024 KB/s'], [1048576, '1.0 MB/s'], [5 * 1048576 + 524288, '5.5 MB/s'], [-5, '0 B/s'], [Number.NaN, '0 B/s'],
	])('%d bytes per second reads %s', (value, text) => {
		expect(rateText(value)).toBe(text)
	})

	it.each([
		[1073741823, '1024.0 MB/s'], [1073741824, '1.0 GB/s'], [1536 * 1048576, '1.5 GB/s'],
	])('the speed window reads %d bytes per second as %s', (value, text) => {
		expect(rateText(value, true)).toBe(text)
	})

	it('puts samples into seconds, the youngest winning, and ignores ages out of range', () => {
		const buckets = bucketSamples([
			{ ageMs: 999, up: 1, down: 2 },
			{ ageMs: 0, up: 3, down: 4 },
			{ ageMs: 1000, up: 5, down: 6 },
			{ ageMs: 60_000, up: 7, down: 8 },
			{ ageMs: -1, up: 9, down: 9 },
			{ ageMs: 59_999, up: 10, down: 11 },
		])
		expect(buckets).toHaveLength(60)
		expect(buckets[59]).toEqual({ up: 3, down: 4 })
		expect(buckets[58]).toEqual({ up: 5, down: 6 })
		expect(buckets[0]).toEqual({ up: 10, down: 11 })
		expect(buckets.slice(1, 58).every(bucket => bucket.up === 0 && bucket.down === 0)).toBe(true)
	})

	it('draws idle traffic on the bottom line and the peak at the top', () => {
		const idle = sparkline(bucketSamples([]))
		expect(idle.down.split(' ').every(point => point.endsWith(',71.0'))).toBe(true)
		expect(idle.down.split(' ')[59]).toBe('360.0,71.0')
		const busy = sparkline(bucketSamples([{ ageMs: 0, up: 50, down: 100 }]))
		expect(busy.down.split(' ')[59]).toBe('360.0,4.0')
		expect(busy.up.split(' ')[59]).toBe('360.0,37.5')
	})
})
