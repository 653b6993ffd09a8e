import { describe, expect, it } from 'vitest'

import { atBottom, rowCount, rowItems, totalHeight } from './virtualRows'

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
