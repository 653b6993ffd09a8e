import { describe, expect, it } from 'vitest'

import { atBottom, recycledKey, rowCount, rowItems, totalHeight } from './virtualRows'

describe('rows of columns', () => {
	it.each([
		[[1, 2, 3, 4, 5], 2, [[1, 2], [3, 4], [5]]],
		[[1, 2], 1, [[1], [2]]],
		[[], 2, []],
		[[1, 2, 3], 0, [[1], [2], [3]]],
	])('%j in %i columns', (items, columns, rows) => {
		const count = rowCount(items.length, columns)
		expect(Array.from({ length: count }, (_, row) => rowItems(items, row, columns))).toEqual(rows)
	})

	it.each([[0, 0], [1, 56], [3, 56 * 3 + 16]])('%i rows of 56 px with 8 px gaps are %i px', (rows, height) => {
		expect(totalHeight(rows, 56, 8)).toBe(height)
	})
})

describe('following the newest line', () => {
	it.each([
		[1000 - 400, 400, 1000, true],
		[1000 - 400 - 32, 400, 1000, true],
		[1000 - 400 - 33, 400, 1000, false],
		[0, 400, 300, true],
	])('scrollTop %i, viewport %i, content %i: at bottom %s', (top, client, height, bottom) => {
		expect(atBottom(top, client, height)).toBe(bottom)
	})
})

describe('keys of reused row elements', () => {
	it.each([
		[0, 45, 45],
		[1000, 45, 45],
		[5, 3, 10],
		[0, 0, 1],
	])('a window of %i.. (length %i) uses %i distinct keys, each below the length', (first, length, distinct) => {
		const keys = Array.from({ length }, (_, i) => recycledKey(first + i, length))
		expect(new Set(keys).size).toBe(Math.min(length, distinct))
		expect(keys.every(key => key >= 0 && key < Math.max(1, length))).toBe(true)
	})

	it('a window moved by a whole screen keeps the same keys', () => {
		const before = Array.from({ length: 40 }, (_, i) => recycledKey(120 + i, 40))
		const after = Array.from({ length: 40 }, (_, i) => recycledKey(4000 + i, 40))
		expect(new Set(after)).toEqual(new Set(before))
	})
})
