import { create } from 'qrcode'
import { describe, expect, it } from 'vitest'

import { expiryMillis, menuPosition, qrPath } from './cards'

describe('subscription cards', () => {
	it.each([
		[4102444800, 4102444800000], [0, undefined], [-5, undefined], [8_640_000_000_001, undefined],
		[8_640_000_000_000, 8_640_000_000_000_000], [1.5, undefined], ['4102444800', undefined], [undefined, undefined],
	])('expiry %j', (expire, millis) => {
		expect(expiryMillis(expire)).toBe(millis)
	})

	it.each([
		['inside the window', 100, 100, 7, { x: 100, y: 100 }],
		['pulled in from the bottom right', 1000, 800, 7, { x: 1000 - 196, y: 800 - 7 * 38 - 16 }],
		['never past the top left', -20, -20, 7, { x: 8, y: 8 }],
		['a long menu keeps the 8 px margin at the top', 500, 500, 21, { x: 500, y: 8 }],
	])('menu %s', (_, x, y, items, place) => {
		expect(menuPosition(x, y, items, 1000, 800)).toEqual(place)
	})

	it('draws one square per dark module, offset by the border', () => {
		const url = 'https://sub.example.test/api?token=abc'
		const { size, path } = qrPath(url)
		const symbol = create(url, { errorCorrectionLevel: 'M' }).modules
		expect(size).toBe(symbol.size + 4)
		const squares = path.match(/M\d+ \d+h1v1h-1z/g) ?? []
		let dark = 0
		for (let row = 0; row < symbol.size; row++) {
			for (let column = 0; column < symbol.size; column++) {
				dark += symbol.get(row, column) ? 1 : 0
			}
		}
		expect(squares).toHaveLength(dark)
		// The finder pattern's top-left corner is dark, two modules in.
		expect(path.startsWith('M2 2h1v1h-1z')).toBe(true)
	})
})
