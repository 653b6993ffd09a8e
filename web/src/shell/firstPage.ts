// The moment the first page is on screen. What no part of the first screen
// waits for (the start-up sequence, the dialogs, the questions of other
// devices) starts then: before it, that work would only hold the first
// paint back, as a cold start compiles every line of script it runs.

// At most this long after the shell mounted, even when the first page's
// chunk never arrives.
export const FIRST_PAGE_LIMIT_MS = 1000
// A visible page paints its next two frames within this time, even on a
// busy machine; a window the system does not draw may never run a frame
// callback.
export const FRAME_WAIT_MS = 250

let markShown: () => void = () => undefined
const pageShown = new Promise<void>(resolve => {
	markShown = resolve
})

// Called by the page host once the first page's chunk has arrived.
export function markPageShown(): void {
	markShown()
}

function pageOnScreen(): Promise<void> {
	if (typeof document === 'undefined' || document.visibilityState !== 'visible' || typeof requestAnimationFrame !== 'function') {
		return new Promise(resolve => setTimeout(resolve, 0))
	}
	return new Promise(resolve => {
		const timer = setTimeout(resolve, FRAME_WAIT_MS)
		// The frame after the one that draws the page: by then that one is
		// on screen.
		requestAnimationFrame(() => requestAnimationFrame(() => {
			clearTimeout(timer)
			setTimeout(resolve, 0)
		}))
	})
}

// Resolves once the frame that shows the first page is on screen (at once in
// a window that draws no frames yet), or after `limitMs`, whichever is first.
export function afterFirstPage(limitMs = FIRST_PAGE_LIMIT_MS): Promise<void> {
	return new Promise(resolve => {
		const timer = setTimeout(resolve, limitMs)
		void pageShown.then(pageOnScreen).then(() => {
			clearTimeout(timer)
			resolve()
		})
	})
}
