import { describe, expect, it } from 'vitest'

import { arcPath, gaugeFraction, gaugePoint, gaugeText } from './gauge'

describe('speed gauge', () => {
	it.each([
		[0, 0], [-5, 0], [Number.NaN, 0], [5, 1 / 8], [7.5, 1.5 / 8], [10, 2 / 8], [75, 3.5 / 8], [750, 7 / 8], [1000, 1], [2000, 1],
	])('value %s fills %s of the sweep', (value, fraction) => {
		expect(gaugeFraction(value)).toBeCloseTo(fraction, 10)
	})

	it('puts the start at the lower left and a full arc at the lower right', () => {
		const start = gaugePoint(225, 104)
		const end = gaugePoint(495, 104)
		expect(start.x).toBeCloseTo(130 - 104 * Math.SQRT1_2)
		expect(start.y).toBeCloseTo(135 + 104 * Math.SQRT1_2)
		expect(end.x).toBeCloseTo(130 + 104 * Math.SQRT1_2)
		expect(end.y).toBeCloseTo(start.y)
		expect(arcPath(0)).toBe('')
		expect(arcPath(gaugeFraction(2000))).toMatch(/ A 104.00 104.00 0 1 1 [\d.]+ [\d.]+$/)
		expect(arcPath(0.25)).toMatch(/ 0 0 1 /)
	})

	it.each([[0, '0'], [-1, '0'], [Number.POSITIVE_INFINITY, '0'], [7.456, '7.46'], [99.994, '99.99'], [100, '100'], [512.6, '513']])(
		'%s Mbps is written %s', (value, written) => {
			expect(gaugeText(value)).toBe(written)
		})
})
