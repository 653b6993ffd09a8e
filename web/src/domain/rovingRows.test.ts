import { describe, expect, it } from 'vitest'

import { clampRow, firstRowInView, rowAfterKey, rowsPerPage, rowsPerPageFrom } from './rovingRows'

describe('the active row after a key', () => {
	it.each([
		// key, active, count, page, next
		['ArrowDown', 0, 100, 20, 1],
		['ArrowDown', 99, 100, 20, 99],
		['ArrowUp', 5, 100, 20, 4],
		['ArrowUp', 0, 100, 20, 0],
		['PageDown', 10, 100, 20, 30],
		['PageDown', 90, 100, 20, 99],
		['PageUp', 30, 100, 20, 10],
		['PageUp', 7, 100, 20, 0],
		['PageDown', 3, 100, 0, 4],
		['Home', 57, 100, 20, 0],
		['End', 3, 100, 20, 99],
		// An active place beyond a list that shrank moves from its last row.
		['ArrowUp', 250, 100, 20, 98],
		['ArrowDown', 250, 100, 20, 99],
		['End', 0, 1, 20, 0],
	])('%s from %i of %i (page %i) is %i', (key, active, count, page, next) => {
		expect(rowAfterKey(key, active, count, page)).toBe(next)
	})

	it.each([
		['Tab', 3, 100],
		['ArrowLeft', 3, 100],
		['Enter', 3, 100],
		['ArrowDown', 0, 0],
		['Home', 0, 0],
	])('%s from %i of %i moves nothing', (key, active, count) => {
		expect(rowAfterKey(key, active, count, 20)).toBeNull()
	})
})

describe('places in the list', () => {
	it.each([
		[5, 10, 5],
		[10, 10, 9],
		[-3, 10, 0],
		[Number.NaN, 10, 0],
		[4, 0, -1],
	])('place %d of %i rows is %i', (index, count, place) => {
		expect(clampRow(index, count)).toBe(place)
	})

	it.each([
		// viewport, row, page
		[600, 28, 20],
		[28, 28, 1],
		[10, 28, 1],
		[0, 28, 1],
		[600, 0, 1],
	])('a %i px view of %i px rows turns %i rows a page', (viewport, row, page) => {
		expect(rowsPerPage(viewport, row)).toBe(page)
	})

	it.each([
		// scrollTop, row, count, first
		[0, 28, 100, 0],
		[28, 28, 100, 1],
		[29, 28, 100, 2],
		[28 * 500, 28, 100, 99],
		[-40, 28, 100, 0],
		[100, 28, 0, -1],
	])('scrolled %i px through %i px rows of %i, the first whole row is %i', (top, row, count, first) => {
		expect(firstRowInView(top, row, count)).toBe(first)
	})

	it.each([
		// from, direction, page: rows of 28 px, every third one 64 px
		[0, 1, 11],
		[10, 1, 11],
		[20, -1, 11],
		[98, 1, 1],
		[0, -1, 1],
	])('a 500 px view of rows of their own heights turns from %i (%i) %i rows a page', (from, direction, page) => {
		const extent = (index: number) => index % 3 === 2 ? 64 : 28
		expect(rowsPerPageFrom(500, from, direction as 1 | -1, 100, extent)).toBe(page)
	})
})
