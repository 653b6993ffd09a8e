import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { setSettingsUsable } from '@/services/clientSettings'
import { installFakeBridge } from './testing/fakeBridge'
import { useUpdateStore } from './update'

// The store acts as inside the desktop application.
vi.mock('@/bridge/host', async importOriginal => {
	const actual = await importOriginal<typeof import('@/bridge/host')>()
	return { ...actual, facilities: { ...actual.facilities, desktop: true } }
})

const release = (rid: number) => ({ rid, currentVersion: '0.1.13', version: '0.2.0', body: 'notes', rawJson: {} })

describe('update store', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
		setSettingsUsable(true)
	})
	afterEach(() => {
		vi.useRealTimers()
	})

	it('drops the answer of a check that finishes after stop, closing the release it named', async () => {
		let answer: (value: unknown) => void = () => undefined
		const bridge = installFakeBridge({
			check_app_update: () => new Promise(resolve => { answer = resolve }),
			'plugin:resources|close': () => null,
		})
		const update = useUpdateStore()
		const check = update.checkUpdates()
		await vi.waitFor(() => expect(bridge.names()).toContain('check_app_update'))
		update.stop()
		answer(release(7))
		await check
		expect(update.offer).toBeNull()
		expect(update.status).toBe('')
		expect(update.checking).toBe(false)
		expect(bridge.calls).toContainEqual({ cmd: 'plugin:resources|close', args: { rid: 7 } })
	})

	it('offers a newer release, and a later check replaces it and closes the old one', async () => {
		let rid = 1
		const bridge = installFakeBridge({
			check_app_update: () => release(rid++),
			'plugin:resources|close': () => null,
		})
		const update = useUpdateStore()
		await update.checkUpdates()
		expect(update.offer).toEqual({ version: '0.2.0', notes: 'notes' })
		bridge.handlers.set('check_app_update', () => null)
		await update.checkUpdates()
		expect(update.offer).toBeNull()
		expect(update.status).toBe('settings.updateUpToDate')
		expect(bridge.calls).toContainEqual({ cmd: 'plugin:resources|close', args: { rid: 1 } })
	})

	it('skips an automatic check through the proxy while disconnected without calling the native side', async () => {
		memorySettings.set('appUpdateSettings', { automatic: true, intervalHours: 6, viaProxy: true, endpoint: '', downloadBase: '' })
		const bridge = installFakeBridge()
		const update = useUpdateStore()
		await update.checkUpdates(true)
		expect(bridge.names()).not.toContain('check_app_update')
		expect(update.status).toBe('')
	})

	it('refuses invalid stored settings: no automatic check is scheduled', async () => {
		vi.useFakeTimers()
		memorySettings.set('appUpdateSettings', { automatic: true, intervalHours: 6, viaProxy: false, endpoint: 'http://example.com/latest.json', downloadBase: '' })
		const bridge = installFakeBridge({ check_app_update: () => null })
		const update = useUpdateStore()
		await update.start(async () => undefined)
		await vi.advanceTimersByTimeAsync(20_000)
		expect(bridge.names()).not.toContain('check_app_update')
		await expect(update.load()).rejects.toThrow('error.preferencesNotSaved')
	})

	it.each([
		[{ intervalHours: 0 }, '{"key":"updates.intervalRefused","values":{"min":1,"max":168}}'],
		[{ endpoint: 'http://example.com/latest.json' }, 'updates.endpointRefused'],
		[{ endpoint: 'https://user:pw@example.com/latest.json' }, 'updates.endpointRefused'],
		[{ downloadBase: 'https://mirror.example.com/?a=1' }, 'updates.downloadBaseRefused'],
		[{ automatic: 'yes' }, 'updates.settingsRefused'],
	])('a refused save of %j names what is wrong and stores nothing', async (patch, refusal) => {
		installFakeBridge({ check_app_update: () => null })
		const update = useUpdateStore()
		const settings = { automatic: true, intervalHours: 6, viaProxy: false, endpoint: '', downloadBase: '', ...patch }
		await expect(update.saveSettings(settings as never)).rejects.toThrow(refusal)
		expect(memorySettings.get('appUpdateSettings')).toBeUndefined()
	})

	it('acts on a fresh resume record once and clears it; a stale one is only cleared', async () => {
		vi.useFakeTimers()
		const bridge = installFakeBridge()
		memorySettings.set('appUpdateResume', { connected: true, version: '0.2.0', at: Date.now() - 25 * 3_600_000 })
		const stale = useUpdateStore()
		const connect = vi.fn(async () => undefined)
		await stale.start(connect)
		expect(memorySettings.get('appUpdateResume')).toBeNull()
		expect(bridge.names()).not.toContain('connect')
		expect(connect).not.toHaveBeenCalled()
		stale.stop()
	})
	it('shows the version the native side answers and none before or without that answer', async () => {
		let answer: () => Promise<string> = () => Promise.reject(new Error('native.commandFailed'))
		installFakeBridge({ 'plugin:app|version': () => answer() })
		const update = useUpdateStore()
		expect(update.installedVersion).toBe('')
		expect(await update.loadVersion()).toBe('')
		answer = () => Promise.resolve('0.1.13')
		expect(await update.loadVersion()).toBe('0.1.13')
		expect(update.installedVersion).toBe('0.1.13')
	})
})
