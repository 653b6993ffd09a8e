import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, type Pinia, setActivePinia } from 'pinia'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'

import App from './App.vue'
import { persistPlugin } from './stores/persist'

// What runs behind the pages (the start-up sequence among it) starts once
// the first page is on screen, not inside the mount that paints it. One
// case a file: the first page is shown once per page.
const started = vi.hoisted(() => ({ count: 0 }))
vi.mock('@/shell/Backstage.vue', () => ({
	__esModule: true,
	default: defineComponent({
		setup() {
			started.count++
			return () => h('div', { id: 'backstage' })
		},
	}),
}))

let frames: FrameRequestCallback[] = []
let pinia: Pinia

function runFrame(): void {
	const due = frames
	frames = []
	due.forEach(callback => callback(performance.now()))
}

beforeAll(async () => {
	await import('@/bridge/preview')
})

beforeEach(() => {
	pinia = createPinia()
	pinia.use(persistPlugin)
	setActivePinia(pinia)
	started.count = 0
	frames = []
	// Frames come when the test runs them, whatever the machine's speed.
	vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
	vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback))
	vi.stubGlobal('cancelAnimationFrame', () => undefined)
	vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible')
	localStorage.clear()
	document.documentElement.removeAttribute('data-theme')
})

afterEach(() => {
	vi.useRealTimers()
	vi.unstubAllGlobals()
})

describe('the shell', () => {
	it('paints the overview in the system\'s theme first, then starts what runs behind the pages', async () => {
		vi.stubGlobal('matchMedia', (query: string) => ({
			matches: query === '(prefers-color-scheme: dark)',
			media: query,
			addEventListener: () => undefined,
			removeEventListener: () => undefined,
		}))
		const app = mount(App, { attachTo: document.body, global: { plugins: [pinia] } })
		expect(document.documentElement.dataset.theme).toBe('dark')
		expect(app.get('#connection-title').text()).toBe('Not connected')

		await flushPromises()
		runFrame()
		await flushPromises()
		expect(started.count).toBe(0)

		runFrame()
		await vi.advanceTimersByTimeAsync(0)
		await flushPromises()
		expect(started.count).toBe(1)
		expect(app.find('#backstage').exists()).toBe(true)
		app.unmount()
	})
})
