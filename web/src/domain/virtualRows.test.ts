import { describe, expect, it } from 'vitest'

import { atBottom, fixedWindow, inKeyOrder, recycledKey, rowCount, rowItems, totalHeight } from './virtualRows'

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

describe('recycled windows', () => {
	const rows = (first: number, length: number) => Array.from({ length }, (_, i) => ({ index: first + i }))

	it.each([[0, 5], [3, 5], [7, 4], [100, 1]])('a window of %i.. (length %i) is ordered by key, holding every row once', (first, length) => {
		const ordered = inKeyOrder(rows(first, length))
		expect(ordered.map(row => recycledKey(row.index, length))).toEqual(Array.from({ length }, (_, key) => key))
		expect(ordered.map(row => row.index).sort((a, b) => a - b)).toEqual(rows(first, length).map(row => row.index))
	})

	it('a scroll by one row keeps every other row at its place among the elements', () => {
		const before = inKeyOrder(rows(10, 6)).map(row => row.index)
		const after = inKeyOrder(rows(11, 6)).map(row => row.index)
		const changed = before.filter((index, place) => after[place] !== index)
		expect(changed).toEqual([10])
	})

	it.each([
		// first shown, last shown, count, overscan, capacity, window
		[0, 9, 1000, 2, 15, [0, 14]],
		[500, 510, 1000, 2, 15, [498, 512]],
		[990, 999, 1000, 2, 15, [985, 999]],
		[0, 3, 4, 2, 15, [0, 3]],
		[0, 0, 0, 2, 15, []],
	])('rows %i to %i of %i shown (overscan %i, capacity %i): window %j', (first, last, count, overscan, capacity, window) => {
		const indexes = fixedWindow(first, last, count, overscan, capacity)
		expect(indexes.length === 0 ? [] : [indexes[0], indexes.at(-1)]).toEqual(window)
		expect(indexes.every((index, i) => i === 0 || index === indexes[i - 1]! + 1)).toBe(true)
	})
})
