import { formatDecimal } from '@/domain/format'

// The speed gauge's geometry: a 270° arc from 225° (clockwise from straight
// up), the scale marks at equal angles, a value mapped piecewise linearly
// between them.

export const GAUGE = { width: 260, height: 245, cx: 130, cy: 135, radius: 104, labelRadius: 79, start: 225, sweep: 270 } as const
export const GAUGE_MARKS: readonly number[] = [0, 5, 10, 50, 100, 250, 500, 750, 1000]

// The share of the sweep a value fills, 0 to 1.
export function gaugeFraction(value: number): number {
	const clamped = Number.isFinite(value) ? Math.min(1000, Math.max(0, value)) : 0
	const steps = GAUGE_MARKS.length - 1
	for (let i = 0; i < steps; i++) {
		const low = GAUGE_MARKS[i] as number
		const high = GAUGE_MARKS[i + 1] as number
		if (clamped <= high) {
			return (i + (clamped - low) / (high - low)) / steps
		}
	}
	return 1
}

export function gaugeAngle(fraction: number): number {
	return GAUGE.start + GAUGE.sweep * fraction
}

export function gaugePoint(angle: number, radius: number): { x: number, y: number } {
	const radians = angle * Math.PI / 180
	return { x: GAUGE.cx + radius * Math.sin(radians), y: GAUGE.cy - radius * Math.cos(radians) }
}

// The SVG path of the arc from the start to `fraction` of the sweep ('' at 0).
export function arcPath(fraction: number, radius: number = GAUGE.radius): string {
	if (!(fraction > 0)) {
		return ''
	}
	const end = gaugeAngle(Math.min(1, fraction))
	const from = gaugePoint(GAUGE.start, radius)
	const to = gaugePoint(end, radius)
	const large = end - GAUGE.start > 180 ? 1 : 0
	const r = radius.toFixed(2)
	return `M ${from.x.toFixed(2)} ${from.y.toFixed(2)} A ${r} ${r} 0 ${large} 1 ${to.x.toFixed(2)} ${to.y.toFixed(2)}`
}

// Mbps as the gauge writes it: "0" for nothing, whole numbers from 100 up,
// two decimals below, in the interface language's decimal mark.
export function gaugeText(value: number, locale = 'en'): string {
	if (!Number.isFinite(value) || value <= 0) {
		return '0'
	}
	return value >= 100 ? String(Math.round(value)) : formatDecimal(value, locale, 2)
}
