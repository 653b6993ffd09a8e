import { nextTick } from 'vue'

import { useLogsStore } from '@/stores/logs'

// Following the newest line: the page's own list element decides, the logs
// store only keeps the choice (it holds no element of the page).
export function useLogFollow(viewport: () => HTMLElement | null) {
	const logs = useLogsStore()

	// Scrolled to within 32 px of the end follows again; anything above stops.
	function onScroll(): void {
		const view = viewport()
		if (view) {
			logs.setFollowLogs(view.scrollHeight - (view.scrollTop + view.clientHeight) <= 32)
		}
	}

	async function scrollToEnd(): Promise<void> {
		await nextTick()
		const view = viewport()
		if (logs.followLogs && view) {
			view.scrollTop = view.scrollHeight
		}
	}

	return { onScroll, scrollToEnd }
}
