import { afterEach, describe, expect, it, vi } from 'vitest'

import { ON_TOP_MS, REFRESH_MS, startSpeedPanel } from './speedPanel'

function panel(): HTMLElement {
	document.body.innerHTML = '<div id="speed"><div class="row up"><span id="up">0 B/s</span></div>'
		+ '<div class="row down"><span id="down">0 B/s</span></div></div>'
	return document.getElementById('speed') as HTMLElement
}

const shown = (element: HTMLElement) => [element.querySelector('#up')?.textContent, element.querySelector('#down')?.textContent, element.classList.contains('idle')]

describe('speed window', () => {
	afterEach(() => vi.useRealTimers())

	it('shows the rates while running, zeros when not, dashes after a failure, and keeps on top every 5 s', async () => {
		vi.useFakeTimers()
		const answers: Array<() => Promise<object>> = [
			async () => ({ running: true, uploadSpeed: 1024, downloadSpeed: 10240 }),
			async () => ({ running: false, uploadSpeed: 500, downloadSpeed: 500 }),
			() => Promise.reject('native.permissionDenied'),
			async () => ({ running: true, uploadSpeed: 0, downloadSpeed: 1073741824 }),
		]
		const onTop = vi.fn(() => Promise.reject(new Error('ignored')))
		const element = panel()
		expect(shown(element)).toEqual(['0 B/s', '0 B/s', false])
		const next = () => (answers.length > 1 ? answers.shift() : answers[0]) as () => Promise<object>
		const stop = startSpeedPanel(element, () => next()(), onTop, async () => undefined)
		await vi.advanceTimersByTimeAsync(0)
		expect(shown(element)).toEqual(['1.0 KB/s', '10 KB/s', false])
		await vi.advanceTimersByTimeAsync(REFRESH_MS)
		expect(shown(element)).toEqual(['0 B/s', '0 B/s', true])
		await vi.advanceTimersByTimeAsync(REFRESH_MS)
		expect(shown(element)).toEqual(['—', '—', true])
		await vi.advanceTimersByTimeAsync(REFRESH_MS)
		expect(shown(element)).toEqual(['0 B/s', '1.0 GB/s', false])
		expect(onTop).not.toHaveBeenCalled()
		await vi.advanceTimersByTimeAsync(ON_TOP_MS - 3 * REFRESH_MS)
		expect(onTop).toHaveBeenCalledTimes(1)
		stop()
	})

	it('writes figures and units in the interface language, and follows a change of it', async () => {
		vi.useFakeTimers()
		let locale = 'ru'
		const element = panel()
		const stop = startSpeedPanel(element, async () => ({ running: true, uploadSpeed: 500, downloadSpeed: 1610612736 }),
			async () => undefined, async () => undefined, async () => locale)
		await vi.advanceTimersByTimeAsync(0)
		expect(shown(element)).toEqual(['500 Б/с', '1,5 ГБ/с', false])
		locale = 'zh-CN'
		await vi.advanceTimersByTimeAsync(ON_TOP_MS + REFRESH_MS)
		expect(shown(element)).toEqual(['500 字节/秒', '1.5 GB/秒', false])
		stop()
	})
})
