import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { setSettingsUsable } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { installFakeBridge, snapshot } from '@/stores/testing/fakeBridge'
import { loadOneNodeProfile } from '@/stores/testing/oneNodeProfile'
import { useUpdateStore } from '@/stores/update'
import { checkUpdates, installUpdate } from './update'

// The update acts as inside the desktop application.
vi.mock('@/bridge/host', async importOriginal => {
	const actual = await importOriginal<typeof import('@/bridge/host')>()
	return { ...actual, facilities: { ...actual.facilities, desktop: true } }
})

const RELEASE = { rid: 7, currentVersion: '0.1.13', version: '0.2.0', body: 'notes', rawJson: {} }

describe('installing an update', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
		setSettingsUsable(true)
		loadOneNodeProfile()
	})
	afterEach(() => {
		confirmations.cancel()
		useUpdateStore().stop()
	})

	it('a failed installation connects again, clears its resume record, frees the core and says why', async () => {
		let phase: 'CONNECTED' | 'IDLE' = 'CONNECTED'
		const bridge = installFakeBridge({
			check_app_update: () => RELEASE,
			'plugin:updater|download': () => null,
			'plugin:updater|install': () => Promise.reject('native.updatePackageInvalid'),
			'plugin:resources|close': () => null,
			disconnect: () => {
				phase = 'IDLE'
				return snapshot('IDLE', 'status.disconnected')
			},
			connection_state: () => snapshot(phase),
			connect: () => {
				phase = 'CONNECTED'
				return snapshot('CONNECTED')
			},
		})
		const connection = useConnectionStateStore()
		connection.applySnapshot(snapshot('CONNECTED'))
		await checkUpdates()
		expect(useUpdateStore().offer?.version).toBe('0.2.0')
		const shown = vi.spyOn(notifier, 'show')
		const installing = installUpdate()
		await vi.waitFor(() => expect(confirmations.current.value).not.toBeNull())
		confirmations.settle(confirmations.current.value!.id, true)
		await installing
		expect(bridge.names().filter(name => ['disconnect', 'plugin:updater|install', 'save_profile', 'connect'].includes(name)))
			.toEqual(['disconnect', 'plugin:updater|install', 'save_profile', 'connect'])
		expect(connection.phase).toBe('CONNECTED')
		expect(connection.busy).toBe(false)
		expect(memorySettings.get('appUpdateResume')).toBeNull()
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error', body: useI18nStore().tx('native.updatePackageInvalid') }))
	})

	it('a check the user asked for that fails says why; an automatic one does not', async () => {
		installFakeBridge({ check_app_update: () => Promise.reject('native.updateFetchFailed') })
		const shown = vi.spyOn(notifier, 'show')
		await useUpdateStore().checkUpdates(true)
		expect(shown).not.toHaveBeenCalled()
		await checkUpdates()
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error', body: useI18nStore().tx('native.updateFetchFailed') }))
		expect(useUpdateStore().status).toBe('native.updateFetchFailed')
	})
})
