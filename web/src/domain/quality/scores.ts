import type { UnlockItem } from './services'

// The figures of a quality run: delay statistics over the samples, the
// connection score and the availability score.

export interface SampleStats {
	latency: number | null
	jitter: number | null
	failure: number | null
	count: number
}

function valid(sample: number | null): sample is number {
	return typeof sample === 'number' && Number.isFinite(sample) && sample >= 0
}

export function sampleStats(samples: readonly (number | null)[]): SampleStats {
	const good = samples.filter(valid)
	const steps: number[] = []
	for (let i = 1; i < samples.length; i++) {
		const a = samples[i - 1] as number | null
		const b = samples[i] as number | null
		if (valid(a) && valid(b)) {
			steps.push(Math.abs(b - a))
		}
	}
	const mean = (values: number[]) => values.length === 0 ? null : values.reduce((sum, value) => sum + value, 0) / values.length
	return {
		latency: mean(good),
		jitter: mean(steps),
		failure: samples.length === 0 ? null : (samples.length - good.length) / samples.length * 100,
		count: samples.length,
	}
}

export const SAMPLES_PER_RUN = 3

// Success rate × (half the latency points + 30 + a fifth of the jitter
// points); unscored before three samples, 0 with no valid one.
export function connectionScore(samples: readonly (number | null)[]): number | null {
	if (samples.length < SAMPLES_PER_RUN) {
		return null
	}
	const stats = sampleStats(samples)
	if (stats.latency === null) {
		return 0
	}
	const latencyPoints = Math.max(0, 100 - stats.latency / 10)
	const jitterPoints = stats.jitter === null ? 0 : Math.max(0, 100 - stats.jitter / 2)
	return Math.round((100 - (stats.failure ?? 0)) / 100 * (0.5 * latencyPoints + 30 + 0.2 * jitterPoints))
}

export interface Availability {
	observed: number
	score: number | null
}

// One result per service (the later wins); "unknown" is no observation; a
// partial one counts half.
export function availabilityScore(items: readonly UnlockItem[]): Availability {
	const latest = new Map<string, UnlockItem>()
	for (const item of items) {
		latest.set(item.serviceId, item)
	}
	const seen = [...latest.values()].filter(item => item.status !== 'unknown')
	if (seen.length === 0) {
		return { observed: 0, score: null }
	}
	const available = seen.filter(item => item.status === 'available').length
	const partial = seen.filter(item => item.status === 'partial').length
	return { observed: seen.length, score: Math.round(100 * (available + 0.5 * partial) / seen.length) }
}

// One decimal at most, trailing zeros dropped, then the unit; "—" for none.
export function figure(value: number | null | undefined, unit: '' | ' ms' | '%' | ' Mbps'): string {
	if (value === null || value === undefined || !Number.isFinite(value)) {
		return '—'
	}
	return `${String(Math.round(value * 10) / 10)}${unit}`
}
