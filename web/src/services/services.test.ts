import { afterEach, describe, expect, it, vi } from 'vitest'

import { createConfirmations } from './confirmations'
import { createNotifier, type NotifierHost } from './notifier'
import { createTranslator } from '@/domain/i18n/message'
import de from '@/i18n/lang/de.json'
import zh from '@/i18n/lang/zh-CN.json'
import { createTraySync, trayLabels, type TraySnapshot } from './tray'

function host(overrides: Partial<NotifierHost> = {}): NotifierHost {
	return {
		now: () => Date.now(),
		permissionState: () => 'granted',
		requestPermission: () => Promise.resolve('granted'),
		send: vi.fn(() => Promise.resolve()),
		native: true,
		onScreen: () => true,
		watchScreen: () => undefined,
		...overrides,
	}
}

describe('notifier', () => {
	afterEach(() => vi.useRealTimers())

	it('drops the same notice within 3 s and shows it again after', async () => {
		vi.useFakeTimers()
		const notifier = createNotifier(host())
		expect(await notifier.show({ kind: 'error', body: 'x' })).toBe('in-app')
		vi.advanceTimersByTime(2999)
		expect(await notifier.show({ kind: 'error', body: 'x' })).toBe('duplicate')
		vi.advanceTimersByTime(1)
		expect(await notifier.show({ kind: 'error', body: 'x' })).toBe('in-app')
	})

	it('keeps an error notice 8 s and any other 5 s', async () => {
		vi.useFakeTimers()
		const notifier = createNotifier(host())
		await notifier.show({ kind: 'error', body: 'e' })
		vi.advanceTimersByTime(7999)
		expect(notifier.current.value?.body).toBe('e')
		vi.advanceTimersByTime(1)
		expect(notifier.current.value).toBeNull()
		await notifier.show({ body: 'i' })
		vi.advanceTimersByTime(5000)
		expect(notifier.current.value).toBeNull()
	})

	// What an import left out is announced just before the import's own
	// "Using ..." line, which must not wipe it away.
	it('lets a notice that must be read stand 8 s against later info notices, not against errors', async () => {
		vi.useFakeTimers()
		const notifier = createNotifier(host())
		await notifier.show({ body: 'left out', stays: true })
		expect(await notifier.show({ body: 'Using A' })).toBe('in-app')
		expect(notifier.current.value?.body).toBe('left out')
		vi.advanceTimersByTime(7999)
		expect(notifier.current.value?.body).toBe('left out')
		vi.advanceTimersByTime(1)
		expect(notifier.current.value).toBeNull()
		await notifier.show({ body: 'left out again', stays: true })
		await notifier.show({ kind: 'error', body: 'failed' })
		expect(notifier.current.value?.body).toBe('failed')
	})

	// A refused connect reads the connection's state again, whose status
	// line follows as an info notice: the refusal must still be read.
	it('lets an error stand against a later info notice, not against another error', async () => {
		vi.useFakeTimers()
		const notifier = createNotifier(host())
		await notifier.show({ kind: 'error', body: 'refused' })
		await notifier.show({ body: 'Subscription saved. Ready to connect.' })
		expect(notifier.current.value?.body).toBe('refused')
		await notifier.show({ kind: 'error', body: 'failed again' })
		expect(notifier.current.value?.body).toBe('failed again')
		vi.advanceTimersByTime(8000)
		await notifier.show({ body: 'later news' })
		expect(notifier.current.value?.body).toBe('later news')
	})

	// A full disk refuses the list's save, which kept records aside first,
	// and at the same moment every other write, which say only that.
	it('leaves up an error that says more than a later one of the same cause, in either order', async () => {
		vi.useFakeTimers()
		const full = 'The disk is full.'
		const kept = `${full} Records were kept aside first (1): subscriptions.dropped.json`
		for (const order of [[kept, full, full], [full, kept, full]]) {
			const notifier = createNotifier(host())
			for (const body of order) {
				await notifier.show({ kind: 'error', body, key: `error:${body}` })
			}
			expect(notifier.current.value?.body).toBe(kept)
			vi.advanceTimersByTime(8000)
		}
		const notifier = createNotifier(host())
		await notifier.show({ kind: 'error', body: kept })
		await notifier.show({ kind: 'error', body: 'The connection was refused.' })
		expect(notifier.current.value?.body).toBe('The connection was refused.')
	})

	// The desktop window hides its page (closed to the tray, minimised) and
	// keeps it a while: what the page says meanwhile is old news when the
	// user comes back, and a notice left up would cover the page then.
	it('shows no in-app notice while the page is off screen, and drops its notice when the page goes', async () => {
		vi.useFakeTimers()
		let onScreen = false
		let screenChanged: (shown: boolean) => void = () => undefined
		const send = vi.fn(() => Promise.resolve())
		const notifier = createNotifier(host({
			send,
			onScreen: () => onScreen,
			watchScreen: listener => {
				screenChanged = listener
			},
		}))
		notifier.setEnabled(true)
		expect(await notifier.show({ body: 'Ready', native: true })).toBe('sent')
		expect(send).toHaveBeenCalledWith('Quenmoor', 'Ready')
		onScreen = true
		screenChanged(true)
		expect(notifier.current.value).toBeNull()

		await notifier.show({ body: 'Using Daily' })
		expect(notifier.current.value?.body).toBe('Using Daily')
		vi.advanceTimersByTime(1000)
		onScreen = false
		screenChanged(false)
		expect(notifier.current.value).toBeNull()
		expect(notifier.onScreen.value).toBe(false)
		onScreen = true
		screenChanged(true)
		vi.advanceTimersByTime(5000)
		expect(notifier.current.value).toBeNull()
	})

	it('sends desktop notifications only when switched on and permitted', async () => {
		const send = vi.fn(() => Promise.resolve())
		const notifier = createNotifier(host({ send }))
		expect(await notifier.show({ body: 'a', native: true, toast: false })).toBe('in-app')
		notifier.setEnabled(true)
		expect(await notifier.show({ body: 'b', native: true, nativeBody: 'B', toast: false })).toBe('sent')
		expect(send).toHaveBeenCalledWith('Quenmoor', 'B')
		expect(notifier.current.value).toBeNull()
		const denied = createNotifier(host({ permissionState: () => 'denied' }))
		denied.setEnabled(true)
		expect(await denied.show({ body: 'c', native: true })).toBe('permission-denied')
	})

	it('asks for permission once per run, sharing a request in flight', async () => {
		let answer: (value: NotificationPermission) => void = () => undefined
		const requestPermission = vi.fn(() => new Promise<NotificationPermission>(resolve => {
			answer = resolve
		}))
		const notifier = createNotifier(host({ permissionState: () => 'default', requestPermission }))
		const first = notifier.permission(true)
		const second = notifier.permission(true)
		answer('denied')
		expect([await first, await second]).toEqual([false, false])
		expect(await notifier.permission(true)).toBe(false)
		expect(requestPermission).toHaveBeenCalledTimes(1)
	})
})

describe('confirmations', () => {
	it('refuses a second request at once and matches answers by id', async () => {
		const confirmations = createConfirmations()
		const first = confirmations.request({ title: 'a', body: 'b' })
		expect(await confirmations.request({ title: 'c', body: 'd' })).toBe(false)
		const pending = confirmations.current.value!
		confirmations.settle(pending.id + 1, true)
		expect(confirmations.current.value).not.toBeNull()
		confirmations.settle(pending.id, true)
		expect(await first).toBe(true)
		expect(confirmations.current.value).toBeNull()
	})

	it('lets the owner withdraw its own request', async () => {
		const confirmations = createConfirmations()
		const owned = confirmations.requestOwned({ title: 'a', body: 'b' })
		owned.cancel()
		expect(await owned.result).toBe(false)
		expect(confirmations.current.value).toBeNull()
	})
})

describe('tray snapshots', () => {
	afterEach(() => vi.useRealTimers())

	it('carry the restart line in the page\'s language with its placeholders for the native side', () => {
		for (const [locale, table] of [['de', de], ['zh-CN', zh]] as const) {
			const translator = createTranslator(table, locale)
			const labels = trayLabels(key => translator.translate(key))
			expect(labels['reconnect-attempt']).toBe(table['status.reconnectAttempt'])
			expect(labels.connected).toBe(table['tray.connected'])
		}
	})

	it.each([
		['en', ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'], '.'],
		['ru', ['Б/с', 'КБ/с', 'МБ/с', 'ГБ/с', 'ТБ/с'], ','],
		['de', ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'], ','],
		['zh-CN', ['字节/秒', 'KB/秒', 'MB/秒', 'GB/秒', 'TB/秒'], '.'],
	])('gives the tray\'s speed line the units and decimal mark the pages write in %s', (locale, units, mark) => {
		const labels = trayLabels(key => key, locale)
		expect(['speed-b', 'speed-kb', 'speed-mb', 'speed-gb', 'speed-tb'].map(id => labels[id])).toEqual(units)
		expect(labels['speed-decimal']).toBe(mark)
	})

	it('retries once 200 ms after a refusal, with at most one retry timer', async () => {
		vi.useFakeTimers()
		const send = vi.fn<(snapshot: TraySnapshot) => Promise<boolean>>().mockResolvedValue(false)
		const tray = createTraySync({ enabled: true, build: () => ({} as TraySnapshot), send, onError: () => undefined })
		tray.start()
		await tray.sync()
		await tray.sync()
		expect(send).toHaveBeenCalledTimes(2)
		send.mockResolvedValue(true)
		await vi.advanceTimersByTimeAsync(200)
		expect(send).toHaveBeenCalledTimes(3)
		await vi.advanceTimersByTimeAsync(1000)
		expect(send).toHaveBeenCalledTimes(3)
	})

	it('sends nothing after stop and drops a scheduled retry', async () => {
		vi.useFakeTimers()
		const send = vi.fn<(snapshot: TraySnapshot) => Promise<boolean>>().mockResolvedValue(false)
		const tray = createTraySync({ enabled: true, build: () => ({} as TraySnapshot), send, onError: () => undefined })
		tray.start()
		await tray.sync()
		tray.stop()
		await vi.advanceTimersByTimeAsync(500)
		await tray.sync()
		expect(send).toHaveBeenCalledTimes(1)
	})
})
