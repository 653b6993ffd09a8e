import { formatBytes } from '../format'
import { expiryMillis, type SubscriptionUsage, usagePercent, usedTraffic } from './userinfo'

// What the overview shows of the active subscription's traffic: used,
// total, remaining, the bar and the expiry, each only when the provider
// reported it.

export type UsageCaption = 'overview.remainingTraffic' | 'overview.usageIsManagedByYour' | 'overview.noActiveSubscription'

export interface UsagePanel {
	used?: number
	total?: number
	// Milliseconds since the epoch.
	expiresAt?: number
	percent: number
	// The remaining amount as number and unit, or none ("—").
	remaining?: { amount: string, unit: string }
	caption: UsageCaption
}

// `usage` is the active record's usage (undefined without one); `imported`
// says an imported subscription is active, `loaded` that its configuration
// is loaded.
export function usagePanel(usage: SubscriptionUsage | undefined, imported: boolean, loaded: boolean, locale = 'en'): UsagePanel {
	const source = imported ? usage : undefined
	const used = usedTraffic(source)
	const total = typeof source?.total === 'number' && Number.isSafeInteger(source.total) && source.total > 0 ? source.total : undefined
	const expiresAt = expiryMillis(source?.expire)
	const percent = usagePercent(source) ?? 0
	let remaining: UsagePanel['remaining']
	if (used !== undefined && total !== undefined) {
		const [amount = '', unit = ''] = formatBytes(Math.max(0, total - used), locale).split(' ')
		remaining = { amount, unit }
	}
	const caption: UsageCaption = remaining
		? 'overview.remainingTraffic'
		: imported && loaded ? 'overview.usageIsManagedByYour' : 'overview.noActiveSubscription'
	return {
		...(used !== undefined ? { used } : {}),
		...(total !== undefined ? { total } : {}),
		...(expiresAt !== undefined ? { expiresAt } : {}),
		percent,
		...(remaining ? { remaining } : {}),
		caption,
	}
}
