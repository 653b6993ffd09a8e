import { formatDecimal, unitText } from '@/domain/format'

// The overview's live traffic: rate texts, 60 one-second buckets from the
// native samples, and the sparkline drawn from them.

export const BUCKETS = 60

export interface Bucket {
	down: number
	up: number
}

export interface TrafficSample {
	ageMs: number
	up: number
	down: number
}

// A rate as number and unit: B/s below 1 KiB, KB/s (one decimal below 10 KiB)
// below 1 MiB, MB/s with one decimal above; with `giga`, GB/s from 1 GiB
// (the speed window's scale).
// The figure with the interface language's decimal mark ("5,0" in German).
export function rateParts(bytesPerSecond: number, giga = false, locale = 'en'): [string, string] {
	const value = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0
	const figure = (amount: number, decimals: number) => formatDecimal(amount, locale, decimals)
	if (value < 1024) {
		return [String(Math.round(value)), unitText('B', locale, true)]
	}
	if (value < 1048576) {
		return [figure(value / 1024, value < 10240 ? 1 : 0), unitText('KB', locale, true)]
	}
	if (giga && value >= 1073741824) {
		return [figure(value / 1073741824, 1), unitText('GB', locale, true)]
	}
	return [figure(value / 1048576, 1), unitText('MB', locale, true)]
}

export function rateText(bytesPerSecond: number, giga = false, locale = 'en'): string {
	return rateParts(bytesPerSecond, giga, locale).join(' ')
}

// Bucket 59 is the newest second; within a bucket the youngest sample wins.
export function bucketSamples(samples: readonly TrafficSample[]): Bucket[] {
	const buckets: Bucket[] = Array.from({ length: BUCKETS }, () => ({ down: 0, up: 0 }))
	const ages: number[] = Array.from({ length: BUCKETS }, () => Number.POSITIVE_INFINITY)
	for (const sample of samples) {
		const age = sample.ageMs
		if (typeof age !== 'number' || !Number.isFinite(age) || age < 0 || age >= BUCKETS * 1000) {
			continue
		}
		const index = BUCKETS - 1 - Math.floor(age / 1000)
		if (age < (ages[index] as number)) {
			ages[index] = age
			buckets[index] = { down: sample.down, up: sample.up }
		}
	}
	return buckets
}

// Polyline points of both series on a 360 x 72 drawing.
export function sparkline(buckets: readonly Bucket[]): { down: string, up: string } {
	const peak = Math.max(1, ...buckets.map(bucket => Math.max(bucket.down, bucket.up)))
	const points = (pick: (bucket: Bucket) => number) => buckets
		.map((bucket, index) => `${(index * 360 / (BUCKETS - 1)).toFixed(1)},${(4 + 67 - pick(bucket) / peak * 67).toFixed(1)}`)
		.join(' ')
	return { down: points(bucket => bucket.down), up: points(bucket => bucket.up) }
}
