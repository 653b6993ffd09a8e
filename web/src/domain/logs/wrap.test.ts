import { describe, expect, it } from 'vitest'

import { cellsOf, wrappedLines } from './wrap'

describe('log message wrapping', () => {
	it.each([
		['a', 1], ['é', 1], ['Ж', 1], ['·', 1], ['…', 1], ['→', 1],
		['中', 2], ['한', 2], ['の', 2], ['🇯', 2], ['😀', 2], ['ไ', 2],
		['\u0301', 0], ['\uFE0F', 0], ['\u200D', 0],
	])('%j takes %i cells', (character, cells) => {
		expect(cellsOf(character.codePointAt(0) as number)).toBe(cells)
	})

	it.each([
		// The stand-in core's line at the smallest window: 38 cells in view.
		['[mixed-in] 127.0.0.1:36671 via Tokyo 01', 38, 2],
		['[mixed-in] 127.0.0.1:36671 via Tokyo 01', 39, 1],
		['', 10, 1],
		['x'.repeat(80), 40, 2],
		['x'.repeat(81), 40, 3],
		// A wide character that does not fit moves to the next line whole.
		[`${'x'.repeat(39)}中`, 40, 2],
		['中'.repeat(20), 40, 1],
		['one\ntwo\nthree', 80, 3],
		['\tx', 8, 2],
		// Longer than the row shows: cut at the limit.
		['x'.repeat(10_000), 40, 8],
	])('%j in %i cells takes %i lines', (text, columns, lines) => {
		expect(wrappedLines(text, columns, 8)).toBe(lines)
	})
})
