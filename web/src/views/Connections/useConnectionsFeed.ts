import { onBeforeUnmount, onMounted, type Ref, ref, shallowRef } from 'vue'

import { BridgeError } from '@/bridge/errors'
import { type ConnectionsView, EMPTY_VIEW } from '@/domain/connections/apps'
import { mergeConnectionsAnswer, viewMark } from '@/domain/connections/viewMerge'
import { failureText } from '@/domain/nativeError'
import { bridge } from '@/services/bridge'
import { nextWatchTicket, WATCH_PAGE_ID } from '@/services/connectionWatch'

export const READ_MS = 1500

// The connections page's feed: while the page is mounted and visible the
// core's connection list is read every 1.5 s against the view the page
// holds, and the native side is told to watch the details. `pageError`
// gets what stops the feed as a whole; `loadError` a read that failed.
// `read` reads once more at once (after closing a connection or a policy
// change).
export function useConnectionsFeed(options: { pageError: Ref<string>, onRead?: (view: ConnectionsView) => void }) {
	// Replaced as a whole on every read: no deep reactivity over thousands of rows.
	const data = shallowRef<ConnectionsView>(EMPTY_VIEW)
	const loadError = ref('')
	let mounted = false
	let timer: ReturnType<typeof setTimeout> | null = null

	let offered = true

	// A host that keeps no connection list answers so: the page shows that
	// answer instead of the feed, and the feed stops.
	function stopIfUnsupported(error: unknown): boolean {
		if (!(error instanceof BridgeError) || error.code !== 'UNSUPPORTED') {
			return false
		}
		offered = false
		options.pageError.value = error.i18nKey
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
		return true
	}

	async function sendWatch(): Promise<void> {
		const on = mounted && document.visibilityState === 'visible'
		try {
			await (await bridge()).traffic.watch('details', on, nextWatchTicket('details'), WATCH_PAGE_ID)
		} catch (error) {
			if (mounted && !stopIfUnsupported(error)) {
				options.pageError.value = failureText(error, 'error.requestFailed')
			}
		}
	}

	async function read(): Promise<void> {
		if (document.visibilityState !== 'visible') {
			return
		}
		try {
			const facade = await bridge()
			const held = data.value
			let answer = mergeConnectionsAnswer(held, await facade.traffic.listConnections(viewMark(held)))
			// A short row the held view lacks: the answer was for another view.
			answer ??= mergeConnectionsAnswer(EMPTY_VIEW, await facade.traffic.listConnections())
			if (!mounted || !answer) {
				return
			}
			data.value = answer
			loadError.value = ''
			options.onRead?.(answer)
		} catch (error) {
			if (mounted && !stopIfUnsupported(error)) {
				loadError.value = 'connections.unableToLoadConnectionsMake'
			}
		}
	}

	async function loop(): Promise<void> {
		timer = null
		await read()
		if (mounted && offered) {
			timer = setTimeout(() => void loop(), READ_MS)
		}
	}

	function onVisibility(): void {
		void sendWatch()
	}

	onMounted(async () => {
		mounted = true
		document.addEventListener('visibilitychange', onVisibility)
		void sendWatch()
		void loop()
	})

	onBeforeUnmount(() => {
		mounted = false
		if (timer !== null) {
			clearTimeout(timer)
		}
		document.removeEventListener('visibilitychange', onVisibility)
		void bridge().then(facade => facade.traffic.watch('details', false, nextWatchTicket('details'), WATCH_PAGE_ID)).catch(() => undefined)
	})

	// Closes the connection `id` of the running core's `session` (every one
	// when null), then reads again. Answers whether it closed; a failure is
	// the page's error.
	async function close(id: string | null, session: number): Promise<boolean> {
		options.pageError.value = ''
		try {
			await (await bridge()).traffic.close(session, id)
			void read()
			return true
		} catch (error) {
			options.pageError.value = failureText(error, 'error.requestFailed')
			return false
		}
	}

	return { data, loadError, read, close }
}
