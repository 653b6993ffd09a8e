import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'

import { providerRefreshInterval } from '@/domain/subscription/refreshInterval'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { startSubscriptionUpdates } from './subscriptionUpdates'

// The provider refresh runs where the host has a core.
vi.mock('@/bridge/host', async importOriginal => {
	const actual = await importOriginal<typeof import('@/bridge/host')>()
	return { ...actual, facilities: { ...actual.facilities, core: true } }
})
vi.mock('@/domain/subscription/refreshInterval', async importOriginal => {
	const actual = await importOriginal<typeof import('@/domain/subscription/refreshInterval')>()
	return { providerRefreshInterval: vi.fn(actual.providerRefreshInterval) }
})

const SOURCE = 'proxy-providers:\n  p: {type: http, url: "https://provider.example/p.yaml", interval: 600}\n'
const RAW = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' }] })

function record(sourceRaw: string, updatedAt: string): SubscriptionRecord {
	return { id: 'a', name: 'A', url: 'https://sub.example/a', raw: RAW, sourceRaw, providerAutoUpdate: true, autoUpdateHours: 0, updatedAt }
}

describe('the provider refresh of the active profile', () => {
	const scope = effectScope()
	let updates: ReturnType<typeof startSubscriptionUpdates> | undefined

	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge({})
		vi.mocked(providerRefreshInterval).mockClear()
	})
	afterEach(() => {
		updates?.stop()
		scope.stop()
	})

	it('reads a stored source once, however often its timer is armed again', async () => {
		updates = scope.run(() => startSubscriptionUpdates())
		const subscriptions = useSubscriptionsStore()
		subscriptions.setProfiles([record(SOURCE, '2026-01-01T00:00:00.000Z')])
		subscriptions.assignActiveId('a')
		await vi.waitFor(() => expect(providerRefreshInterval).toHaveBeenCalledTimes(1))
		// Every change of the record arms the timer again; the source is the same.
		for (const minute of ['01', '02', '03']) {
			subscriptions.setProfiles([record(SOURCE, `2026-01-01T00:${minute}:00.000Z`)])
			await new Promise(resolve => setTimeout(resolve, 0))
		}
		expect(providerRefreshInterval).toHaveBeenCalledTimes(1)
		subscriptions.setProfiles([record(SOURCE.replace('600', '900'), '2026-01-01T00:04:00.000Z')])
		await vi.waitFor(() => expect(providerRefreshInterval).toHaveBeenCalledTimes(2))
		expect(providerRefreshInterval).toHaveBeenLastCalledWith(SOURCE.replace('600', '900'))
	})
})
