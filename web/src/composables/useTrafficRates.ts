import { onBeforeUnmount, onMounted, readonly, ref, watch } from 'vue'

import { type Bucket, bucketSamples } from '@/domain/traffic'
import { bridge } from '@/services/bridge'
import { nextWatchTicket, WATCH_PAGE_ID } from '@/services/connectionWatch'

export const TRAFFIC_POLL_MS = 1000

// The live rates and session totals of the running core, read once a second
// while the calling component is mounted and the window visible; the native
// side is told to watch the summary meanwhile. Rates and history drop to
// nothing whenever `connected` turns false or a read fails.
export function useTrafficRates(connected: () => boolean) {
	const down = ref(0)
	const up = ref(0)
	const downTotal = ref(0)
	const upTotal = ref(0)
	const history = ref<Bucket[]>(bucketSamples([]))
	let gone = false
	let polling = false
	let timer: ReturnType<typeof setTimeout> | null = null

	const visible = () => document.visibilityState === 'visible'

	function reset(): void {
		down.value = 0
		up.value = 0
		history.value = bucketSamples([])
	}

	async function sendWatch(): Promise<void> {
		try {
			await (await bridge()).traffic.watch('summary', !gone && visible(), nextWatchTicket('summary'), WATCH_PAGE_ID)
		} catch {
			// The card works without the summary reader, only with older totals.
		}
	}

	async function poll(): Promise<void> {
		if (gone || polling) {
			return
		}
		polling = true
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
		try {
			if (visible()) {
				const answer = await (await bridge()).traffic.totals()
				if (!gone && visible()) {
					const live = connected() && answer.running
					down.value = live ? answer.downloadSpeed : 0
					up.value = live ? answer.uploadSpeed : 0
					downTotal.value = answer.downloadTotal
					upTotal.value = answer.uploadTotal
					history.value = bucketSamples(live ? answer.history : [])
				}
			}
		} catch {
			reset()
		} finally {
			polling = false
			if (!gone) {
				timer = setTimeout(() => void poll(), TRAFFIC_POLL_MS)
			}
		}
	}

	function onVisibility(): void {
		reset()
		void sendWatch()
		if (visible()) {
			void poll()
		}
	}

	onMounted(() => {
		if (gone) {
			return
		}
		document.addEventListener('visibilitychange', onVisibility)
		void sendWatch()
		void poll()
	})

	onBeforeUnmount(() => {
		gone = true
		if (timer !== null) {
			clearTimeout(timer)
		}
		document.removeEventListener('visibilitychange', onVisibility)
		void sendWatch()
	})

	watch(connected, now => {
		if (!now) {
			reset()
		}
	})

	return {
		down: readonly(down),
		up: readonly(up),
		downTotal: readonly(downTotal),
		upTotal: readonly(upTotal),
		history: readonly(history),
	}
}
