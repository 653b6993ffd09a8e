import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { setSettingsUsable } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNetworkCheckStore } from '@/stores/networkCheck'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { loadOneNodeProfile } from '@/stores/testing/oneNodeProfile'
import { useUpdateStore } from '@/stores/update'
import { toggle } from './connect'
import { startUpdates } from './update'

// A reconnect that a store runs for the app layer (a network repair, the
// resume after an update) must take the whole connect road.

describe('reconnects for the stores', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
		setSettingsUsable(true)
		loadOneNodeProfile()
	})
	afterEach(() => {
		confirmations.cancel()
		vi.useRealTimers()
	})

	it('a network repair of the connection disconnects, then saves the profile and connects again', async () => {
		const bridge = installFakeBridge()
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		const repairing = useNetworkCheckStore().repairNetwork(toggle, ['connection'], () => undefined)
		await vi.waitFor(() => expect(confirmations.current.value).not.toBeNull())
		confirmations.settle(confirmations.current.value!.id, true)
		expect(await repairing).toEqual([{ key: 'connection' }])
		expect(bridge.names().filter(name => ['disconnect', 'save_profile', 'connect'].includes(name)))
			.toEqual(['disconnect', 'save_profile', 'connect'])
		expect(useConnectionStateStore().phase).toBe('CONNECTED')
	})

	it('a fresh resume record of an update reconnects at start through the connect road', async () => {
		vi.useFakeTimers()
		const bridge = installFakeBridge()
		memorySettings.set('appUpdateResume', { connected: true, version: '0.2.0', at: Date.now() - 60_000 })
		const update = useUpdateStore()
		await startUpdates()
		update.stop()
		expect(bridge.names().filter(name => ['save_profile', 'connect'].includes(name))).toEqual(['save_profile', 'connect'])
		expect(memorySettings.get('appUpdateResume')).toBeNull()
		expect(useConnectionStateStore().phase).toBe('CONNECTED')
	})
})
