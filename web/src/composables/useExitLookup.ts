import { onBeforeUnmount, type Ref, ref, watch } from 'vue'

import { ExitCache } from '@/domain/exitCache'
import { bridge } from '@/services/bridge'

export interface ExitReport {
	ip: string
	country: string
	viaProxy: boolean
	checkedAt: string
	source: string
	geo: { asn?: number | null, isp?: string, region?: string, city?: string, timezone?: string } | null
}

export interface ExitLookupSource {
	// Names the network state a report belongs to.
	networkKey: string
	connected: boolean
	// A connection change is under way: no lookup until it settles.
	pending: boolean
}

export const EXIT_REFRESH_MS = 300_000

// Shared by every strip for the life of the front end.
const exitCache = new ExitCache<ExitReport>()

// Where traffic leaves: the exit report of the current network state, looked
// up once per state (a report of the same state is taken from the shared
// cache) and again every 5 minutes while `autoRefresh` holds. A change of
// state drops the lookup under way; an answer for another state is never
// shown. `resume` starts it once the caller is ready (after its own
// preferences are read). Only a connection's exit is looked up by itself:
// without one (on a first start, or after a disconnect) nothing is checked
// until the user asks with `refresh`, so that no failure of a check nobody
// asked for is shown.
export function useExitLookup(source: ExitLookupSource, autoRefresh: Ref<boolean>) {
	const report = ref<ExitReport | null>(null)
	const loading = ref(false)
	const error = ref('')
	let gone = false
	let requestNumber = 0
	let timer: ReturnType<typeof setTimeout> | null = null

	function schedule(): void {
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
		if (autoRefresh.value && source.connected && !source.pending && !gone) {
			timer = setTimeout(() => void refresh(), EXIT_REFRESH_MS)
		}
	}

	async function refresh(): Promise<void> {
		if (gone || source.pending || loading.value) {
			return
		}
		const mine = ++requestNumber
		const key = source.networkKey
		const viaProxy = source.connected
		loading.value = true
		error.value = ''
		try {
			const facade = await bridge()
			const answer = await exitCache.fetch(key, () => facade.probe.exitInfo(viaProxy) as Promise<ExitReport>,
				fresh => mine === requestNumber && !source.pending && fresh.viaProxy === viaProxy && source.networkKey === key)
			if (mine === requestNumber && !gone && answer.viaProxy === source.connected) {
				report.value = answer
			}
		} catch (failure) {
			if (mine === requestNumber && !gone) {
				error.value = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : String(failure)
			}
		} finally {
			if (mine === requestNumber) {
				loading.value = false
			}
			schedule()
		}
	}

	// Shows what the cache holds for the current state at once.
	function showCached(): void {
		if (!source.pending) {
			report.value = exitCache.cached(source.networkKey) ?? null
		}
	}

	function resume(): void {
		if (report.value || !source.connected) {
			schedule()
		} else {
			void refresh()
		}
	}

	watch(() => [source.networkKey, source.connected, source.pending] as const, (_, [oldKey]) => {
		requestNumber++
		exitCache.drop(oldKey)
		loading.value = false
		error.value = ''
		if (!source.pending) {
			const cached = exitCache.cached(source.networkKey)
			report.value = cached ?? (report.value?.viaProxy === source.connected ? report.value : null)
		}
		if (source.connected) {
			void refresh()
		} else {
			schedule()
		}
	})

	onBeforeUnmount(() => {
		gone = true
		requestNumber++
		exitCache.drop(source.networkKey)
		if (timer !== null) {
			clearTimeout(timer)
		}
	})

	return { report, loading, error, refresh, schedule, showCached, resume }
}
