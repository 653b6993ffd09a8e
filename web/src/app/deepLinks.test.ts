import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { acceptDeepLinks } from './deepLinks'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'

const link = (url: string) => `clash://install-config?url=${encodeURIComponent(url)}&name=Home`

describe('a deep link offering a subscription', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge({})
	})

	it('is offered while the list lacks it, and not again once it is stored', async () => {
		const subscriptions = useSubscriptionsStore()
		await acceptDeepLinks([link('https://sub.example/home')])
		expect(subscriptions.importRequest).toEqual({ url: 'https://sub.example/home', name: 'Home' })
		subscriptions.dismissImport()
		subscriptions.setProfiles([{ id: 'sub-1', name: 'Home', url: 'https://sub.example/home', raw: '{}', sourceRaw: '', updatedAt: '2026-01-01T00:00:00.000Z' }] as never)
		await acceptDeepLinks([link('https://sub.example/home')])
		expect(subscriptions.importRequest).toBeNull()
	})
})
