import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import type { ConnectionState } from '@/bridge/types'
import { memorySettings } from '@/bridge/memorySettings'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { type FakeBridge, installFakeBridge } from '@/stores/testing/fakeBridge'
import { tell } from './notices'
import { restoreActiveProfile } from './startup'

// A reload or a second page runs the start-up again while the native side
// may be connected: the profile restore must adopt what runs.

// What the page tells the user, per test.
vi.mock('./notices', async importOriginal => ({ ...await importOriginal<typeof import('./notices')>(), tell: vi.fn() }))

const RECORD: SubscriptionRecord = {
	id: 'daily',
	name: 'Daily',
	url: 'https://sub.example/daily',
	raw: JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' }] }),
	sourceRaw: '',
	updatedAt: '2026-01-01T00:00:00.000Z',
}
const CHANGING = ['disconnect', 'save_profile', 'set_connection_mode', 'connect']

describe('restoring the active profile at start-up', () => {
	let bridge: FakeBridge

	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
		bridge = installFakeBridge()
		useSubscriptionsStore().setProfiles([RECORD])
	})

	it.each<ConnectionState>(['CONNECTED', 'RECONNECTING', 'CONNECTING', 'PREPARING'])(
		'with the native side %s selects the record and changes nothing there', async phase => {
			useConnectionStateStore().$patch({ phase })
			await restoreActiveProfile({ migratedBefore: true, recordTaken: false }, RECORD.id)
			expect(bridge.names().filter(name => CHANGING.includes(name))).toEqual([])
			const subscriptions = useSubscriptionsStore()
			expect(subscriptions.activeExternalId).toBe(RECORD.id)
			expect(subscriptions.rawProfile).toBe(RECORD.raw)
			expect(useNodesStore().selectedNode).toBe('HK-01')
			expect(tell).toHaveBeenLastCalledWith('subscriptions.restored')
		})

	it('a page opened after another stored the active subscription\'s profile shows it with its node and stores nothing', async () => {
		const two: SubscriptionRecord = {
			...RECORD,
			raw: JSON.stringify({ outbounds: [
				{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' },
				{ type: 'trojan', tag: 'JP-02', server: 'j', server_port: 443, password: 'p' },
			] }),
		}
		useSubscriptionsStore().setProfiles([two], two.id)
		useConnectionStateStore().noteStoredProfile({ revision: 4, subscription: two.id, node: 'JP-02' })
		await restoreActiveProfile({ migratedBefore: true, recordTaken: false }, two.id)
		expect(bridge.names().filter(name => CHANGING.includes(name) || name === 'activate_subscription')).toEqual([])
		expect(useSubscriptionsStore().activeExternalId).toBe(two.id)
		expect(useNodesStore().selectedNode).toBe('JP-02')
	})

	it.each<ConnectionState>(['IDLE', 'FAILED'])('with the native side %s activates and saves the record', async phase => {
		useConnectionStateStore().$patch({ phase })
		await restoreActiveProfile({ migratedBefore: true, recordTaken: false }, RECORD.id)
		expect(bridge.names().filter(name => CHANGING.includes(name))).toEqual(['save_profile', 'set_connection_mode'])
		expect(useSubscriptionsStore().activeExternalId).toBe(RECORD.id)
	})
})
