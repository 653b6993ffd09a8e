import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The moment the shell starts what no part of the first screen waits for:
// after the frame that shows the first page, never before the page is
// there, and never later than its limits.

type FirstPage = typeof import('./firstPage')

let frames: FrameRequestCallback[] = []
let visibility: DocumentVisibilityState = 'visible'

// A fresh module each time: the first page is shown once per page.
async function fresh(): Promise<FirstPage> {
	vi.resetModules()
	return import('./firstPage')
}

function runFrame(): void {
	const due = frames
	frames = []
	due.forEach(callback => callback(performance.now()))
}

function tracked(promise: Promise<void>): { done: boolean } {
	const state = { done: false }
	void promise.then(() => {
		state.done = true
	})
	return state
}

beforeEach(() => {
	vi.useFakeTimers()
	frames = []
	visibility = 'visible'
	vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
	vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
})

afterEach(() => {
	vi.useRealTimers()
	vi.unstubAllGlobals()
})

describe('after the first page', () => {
	it('waits for the page, then for the frame after the one that draws it', async () => {
		const { afterFirstPage, markPageShown } = await fresh()
		const state = tracked(afterFirstPage())
		await vi.advanceTimersByTimeAsync(50)
		runFrame()
		await vi.advanceTimersByTimeAsync(0)
		expect(state.done).toBe(false)

		markPageShown()
		await vi.advanceTimersByTimeAsync(0)
		runFrame()
		await vi.advanceTimersByTimeAsync(0)
		expect(state.done).toBe(false)
		runFrame()
		await vi.advanceTimersByTimeAsync(0)
		expect(state.done).toBe(true)
	})

	it.each([
		['a window that draws no frames yet starts at once', 'hidden'],
		['a visible page whose frames do not come starts after the frame wait', 'visible'],
	] as const)('%s', async (_name, shown) => {
		visibility = shown
		const { afterFirstPage, FRAME_WAIT_MS, markPageShown } = await fresh()
		const waitMs = shown === 'hidden' ? 0 : FRAME_WAIT_MS
		const state = tracked(afterFirstPage())
		markPageShown()
		await vi.advanceTimersByTimeAsync(Math.max(0, waitMs - 1))
		expect(state.done).toBe(waitMs === 0)
		await vi.advanceTimersByTimeAsync(1)
		expect(state.done).toBe(true)
		expect(frames.length).toBe(shown === 'hidden' ? 0 : 1)
	})

	it('starts at the limit when the first page never arrives', async () => {
		const { afterFirstPage, FIRST_PAGE_LIMIT_MS } = await fresh()
		const state = tracked(afterFirstPage())
		await vi.advanceTimersByTimeAsync(FIRST_PAGE_LIMIT_MS - 1)
		expect(state.done).toBe(false)
		await vi.advanceTimersByTimeAsync(1)
		expect(state.done).toBe(true)
	})
})
