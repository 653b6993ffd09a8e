// The 28 services of the availability check, in their fixed order, with
// their groups; the ids are the native side's.

export type ServiceGroup = 'ai' | 'streaming' | 'other'
export type ServiceFilter = 'all' | ServiceGroup
export type UnlockStatus = 'available' | 'partial' | 'region_blocked' | 'unreachable' | 'unknown'

export interface ServiceEntry {
	id: string
	group: ServiceGroup
	// The badge's colour: the logo is ours, a letter on this colour.
	colour: string
}

const entry = (id: string, group: ServiceGroup, colour: string): ServiceEntry => ({ id, group, colour })

export const SERVICES: readonly ServiceEntry[] = [
	entry('chatgpt', 'ai', '#10a37f'),
	entry('claude', 'ai', '#c96442'),
	entry('gemini', 'ai', '#4b7bec'),
	entry('copilot', 'ai', '#2b7bd6'),
	entry('perplexity', 'ai', '#1f8a8a'),
	entry('metaai', 'ai', '#0866ff'),
	entry('netflix', 'streaming', '#d81f26'),
	entry('disney', 'streaming', '#113ccf'),
	entry('youtube', 'streaming', '#e62117'),
	entry('prime', 'streaming', '#00a8e1'),
	entry('max', 'streaming', '#002be7'),
	entry('paramount', 'streaming', '#0064ff'),
	entry('peacock', 'streaming', '#111111'),
	entry('hulu', 'streaming', '#1ce783'),
	entry('dazn', 'streaming', '#1a1a1a'),
	entry('abema', 'streaming', '#2e9d3f'),
	entry('bahamut', 'streaming', '#00a0b4'),
	entry('bilibili', 'streaming', '#fb7299'),
	entry('bbc', 'streaming', '#b4005a'),
	entry('iqiyi', 'streaming', '#00cc36'),
	entry('kktv', 'streaming', '#f5a623'),
	entry('viu', 'streaming', '#f6b500'),
	entry('mytvsuper', 'streaming', '#e60012'),
	entry('spotify', 'streaming', '#1db954'),
	entry('tiktok', 'streaming', '#25f4ee'),
	entry('apple', 'other', '#555555'),
	entry('wikipedia', 'other', '#636466'),
	entry('reddit', 'other', '#ff4500'),
]

export const SERVICE_COUNT = SERVICES.length
export const FILTERS: readonly ServiceFilter[] = ['all', 'ai', 'streaming', 'other']

export function serviceNameKey(id: string): string {
	return `unlock.${id}`
}

export function servicesOf(filter: ServiceFilter): ServiceEntry[] {
	return SERVICES.filter(service => filter === 'all' || service.group === filter)
}

const STATUS_LABELS: Record<UnlockStatus, string> = {
	available: 'unlock.available',
	partial: 'unlock.partial',
	region_blocked: 'unlock.regionBlocked',
	unreachable: 'unlock.unreachable',
	unknown: 'unlock.unknown',
}

export function statusLabel(status: string | undefined): string {
	return status !== undefined && Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status as UnlockStatus] : 'unlock.pending'
}

export function statusTone(status: string | undefined): 'ok' | 'warn' | 'bad' | 'idle' {
	if (status === 'available') {
		return 'ok'
	}
	if (status === 'partial') {
		return 'warn'
	}
	return status === 'region_blocked' || status === 'unreachable' ? 'bad' : 'idle'
}

export interface UnlockItem {
	serviceId: string
	status: UnlockStatus
	region: string
}

const STATUSES = new Set(Object.keys(STATUS_LABELS))

// The items of a batch answer the page can show; anything else is dropped.
export function readUnlockItems(items: readonly unknown[]): UnlockItem[] {
	return items.flatMap(item => {
		if (typeof item !== 'object' || item === null) {
			return []
		}
		const { serviceId, status, region } = item as Record<string, unknown>
		if (typeof serviceId !== 'string' || typeof status !== 'string' || !STATUSES.has(status)) {
			return []
		}
		return [{ serviceId, status: status as UnlockStatus, region: typeof region === 'string' ? region : '' }]
	})
}

// Batches of at most `size` ids, in order.
export function batches<T>(ids: readonly T[], size = 4): T[][] {
	const out: T[][] = []
	for (let i = 0; i < ids.length; i += size) {
		out.push(ids.slice(i, i + size))
	}
	return out
}
