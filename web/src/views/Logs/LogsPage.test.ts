import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { installFakeBridge } from '@/stores/testing/fakeBridge'
import LogsPage from './LogsPage.vue'

// 100 lines in a view of ten 28 px rows: a page turn is 9 rows, and only a
// window of the rows has elements, in an order of their own.
const LINES = Array.from({ length: 100 }, (_, i) =>
	`2026-01-01 00:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')} INFO line ${i + 1}`)

async function settle(): Promise<void> {
	for (let i = 0; i < 5; i++) {
		await flushPromises()
		await new Promise(resolve => requestAnimationFrame(resolve))
	}
}

async function openPage(): Promise<VueWrapper> {
	installFakeBridge({ read_logs: () => LINES })
	const page = mount(LogsPage, { attachTo: document.body })
	await settle()
	return page
}

const table = () => document.querySelector<HTMLElement>('[role="listbox"]')!
const place = (element: Element | null) => element?.getAttribute('aria-posinset')
const tabStops = () => [table(), ...table().querySelectorAll('[role="option"]')].filter(element => element.getAttribute('tabindex') === '0')

// The test document scrolls without telling anyone: the scroll event an
// engine sends after a scroll is sent here.
async function scrolled(): Promise<void> {
	table().dispatchEvent(new Event('scroll'))
	await settle()
}

async function press(key: string): Promise<KeyboardEvent> {
	const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
	document.activeElement!.dispatchEvent(event)
	await scrolled()
	return event
}

describe('the log table from the keyboard', () => {
	let page: VueWrapper | undefined

	beforeEach(() => {
		setActivePinia(createPinia())
		// The test document lays nothing out: the table gets a ten-row view
		// over its hundred rows.
		vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(280)
		vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(280)
		vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(LINES.length * 28)
		vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800)
	})
	afterEach(() => {
		page?.unmount()
		vi.restoreAllMocks()
	})

	async function scrollTo(row: number): Promise<void> {
		table().scrollTop = row * 28
		await scrolled()
	}

	it('is one tab stop whose rows tell their place in the whole list', async () => {
		page = await openPage()
		// Scrolled away from the active row (the first), the table itself is
		// the tab stop and hands the focus to the first row in view.
		await scrollTo(40)
		expect(tabStops()).toEqual([table()])
		table().focus()
		await settle()
		expect(place(document.activeElement)).toBe('41')
		expect(tabStops()).toEqual([document.activeElement])
		expect(table().getAttribute('tabindex')).toBe('-1')
		const options = [...table().querySelectorAll('[role="option"]')]
		expect(options.length).toBeGreaterThan(10)
		expect(options.every(option => option.getAttribute('aria-setsize') === '100')).toBe(true)
		// The elements are not in list order; their places cover the window.
		const places = options.map(option => Number(place(option)))
		expect(places).not.toEqual([...places].sort((a, b) => a - b))
		expect(places).toContain(41)
	})

	it.each([
		[['ArrowDown', 'ArrowDown'], '3'],
		[['ArrowUp'], '1'],
		[['PageDown'], '10'],
		[['PageDown', 'PageDown', 'PageUp'], '10'],
		[['End'], '100'],
		[['End', 'ArrowDown'], '100'],
		[['End', 'ArrowUp', 'ArrowUp'], '98'],
		[['End', 'Home'], '1'],
	])('%j from the first row focuses row %s, the only tab stop', async (keys, expected) => {
		page = await openPage()
		await scrollTo(0)
		table().querySelector<HTMLElement>('[aria-posinset="1"]')!.focus()
		for (const key of keys) {
			expect((await press(key)).defaultPrevented).toBe(true)
		}
		expect(place(document.activeElement)).toBe(expected)
		expect(document.activeElement?.textContent).toContain(`line ${expected}`)
		expect(tabStops()).toEqual([document.activeElement])
	})

	it('leaves Tab to the page and opens the active row with Enter or Space', async () => {
		page = await openPage()
		await scrollTo(0)
		// A click focuses the row it lands on: that row becomes the active one.
		table().querySelector<HTMLElement>('[aria-posinset="3"]')!.focus()
		await settle()
		expect(tabStops()).toEqual([document.activeElement])
		expect((await press('Tab')).defaultPrevented).toBe(false)
		expect(place(document.activeElement)).toBe('3')

		expect((await press('Enter')).defaultPrevented).toBe(true)
		expect(page.get('[role="dialog"] pre').text()).toBe('line 3')
		await press('ArrowDown')
		expect((await press(' ')).defaultPrevented).toBe(true)
		expect(page.get('[role="dialog"] pre').text()).toBe('line 4')

		// Escape in the table closes it; closed from its own button, it hands
		// the focus back to the line.
		await press('Escape')
		expect(page.find('[role="dialog"]').exists()).toBe(false)
		expect(place(document.activeElement)).toBe('4')
		await press('Enter')
		const close = page.get<HTMLElement>('[role="dialog"] header button')
		close.element.focus()
		await close.trigger('click')
		await settle()
		expect(page.find('[role="dialog"]').exists()).toBe(false)
		expect(place(document.activeElement)).toBe('4')
	})
})

describe('copying the shown lines', () => {
	beforeEach(() => setActivePinia(createPinia()))
	afterEach(() => {
		vi.useRealTimers()
		vi.unstubAllGlobals()
		vi.restoreAllMocks()
	})

	it.each([
		['copies them', () => Promise.resolve(), 'Copied'],
		['refuses them', () => Promise.reject(new Error('denied')), 'Could not copy'],
		['never answers', () => new Promise<void>(() => undefined), 'Could not copy'],
	])('says beside the buttons when the clipboard %s, and copies one line form', async (_name, answer, said) => {
		const writeText = vi.fn((_text: string) => answer())
		vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } })
		installFakeBridge({ read_logs: () => ['2026-01-01 00:00:00  INFO core line', '2026-01-01 00:00:01  log.coreStarted'] })
		const page = mount(LogsPage, { attachTo: document.body })
		await settle()
		const status = () => page.get('.logs-page__toolbar [role="status"]').text()
		expect(status()).toBe('')
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
		await page.get('#log-copy').trigger('click')
		await vi.advanceTimersByTimeAsync(3_000)
		expect(status()).toBe(said)
		expect(page.get('#log-copy').attributes('disabled')).toBeUndefined()
		expect(writeText.mock.calls[0]?.[0]).toMatch(/^2026-01-01 00:00:00 {2}\[INFO\] core line\n2026-01-01 00:00:01 {2}\[INFO\] /)
		page.unmount()
	})
})
