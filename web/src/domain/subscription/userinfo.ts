// The "subscription-userinfo" header: traffic used and left, and expiry.

export interface SubscriptionUsage {
	upload?: number
	download?: number
	total?: number
	expire?: number
}

const MAX_HEADER = 4096
export const MAX_EXPIRE_SECONDS = 8_640_000_000_000
const KEYS = ['upload', 'download', 'total', 'expire'] as const

export function parseSubscriptionUserinfo(header: string | null | undefined): SubscriptionUsage | undefined {
	if (header === null || header === undefined || header.length > MAX_HEADER) {
		return undefined
	}
	const parts = header.split(';').map(part => part.trim().split('='))
	const usage: SubscriptionUsage = {}
	for (const key of KEYS) {
		const matching = parts.filter(pieces => pieces[0].trim().toLowerCase() === key)
		if (matching.length !== 1 || matching[0].length !== 2) {
			continue
		}
		const text = matching[0][1].trim()
		const value = /^\d+$/.test(text) ? Number(text) : Number.NaN
		if (!Number.isSafeInteger(value) || (key === 'expire' && value > MAX_EXPIRE_SECONDS)) {
			continue
		}
		usage[key] = value
	}
	return Object.keys(usage).length > 0 ? usage : undefined
}

function isCount(value: unknown): value is number {
	return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0
}

export function usedTraffic(usage: SubscriptionUsage | undefined): number | undefined {
	if (!usage || !isCount(usage.upload) || !isCount(usage.download)) {
		return undefined
	}
	const sum = usage.upload + usage.download
	return Number.isSafeInteger(sum) ? sum : undefined
}

export function usagePercent(usage: SubscriptionUsage | undefined): number | undefined {
	const used = usedTraffic(usage)
	const total = usage?.total
	if (used === undefined || !isCount(total) || total <= 0) {
		return undefined
	}
	return Math.min(100, Math.round(used / total * 100))
}

export function subscriptionHost(url: string): string {
	try {
		return new URL(url).hostname
	} catch {
		return ''
	}
}

// Milliseconds of a valid expiry (Unix seconds above 0, within the range of
// dates), else undefined.
export function expiryMillis(expire: unknown): number | undefined {
	return typeof expire === 'number' && Number.isSafeInteger(expire) && expire > 0 && expire <= MAX_EXPIRE_SECONDS
		? expire * 1000
		: undefined
}
