import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { confirmations } from '@/services/confirmations'
import { useCoreStore } from './core'
import { useNodesStore } from './nodes'
import { useSubscriptionsStore } from './subscriptions'
import { useUiStore } from './ui'
import { installFakeBridge } from './testing/fakeBridge'

const SING_BOX = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' }] })

describe('subscriptions', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})

	it('adds a subscription by URL, stores it, activates it and shows its page', async () => {
		const bridge = installFakeBridge({
			fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: 'upload=1; download=2; total=10; expire=0' }),
		})
		const subscriptions = useSubscriptionsStore()
		subscriptions.newProfileName = ' Everyday '
		subscriptions.newProfileUrl = 'https://sub.example/a'
		subscriptions.newProfileAutoUpdateHours = 6
		await subscriptions.addExternal()
		expect(subscriptions.profileError).toBe('')
		const [record] = subscriptions.externalProfiles
		expect(record).toMatchObject({ name: 'Everyday', url: 'https://sub.example/a', autoUpdateHours: 6, providerAutoUpdate: true, usage: { upload: 1, download: 2, total: 10, expire: 0 } })
		expect(JSON.parse(String(bridge.calls.find(call => call.cmd === 'save_subscriptions')?.args.data))).toHaveLength(1)
		expect(subscriptions.activeExternalId).toBe(record.id)
		expect(subscriptions.profileKind).toBe('external')
		expect(useNodesStore().selectedNode).toBe('HK-01')
		expect(bridge.names()).toContain('save_profile')
		expect(memorySettings.get('activeSubscriptionId')).toBe(record.id)
		expect(useUiStore().tab).toBe('sub')
		expect(subscriptions.newProfileName).toBe('')
	})

	it.each([
		['no name', '', 'https://sub.example/a', 'subscriptions.formIncomplete'],
		['no URL and no file', 'A', '', 'subscriptions.formIncomplete'],
		['a clash link that is not an import', 'A', 'clash://other', 'deepLink.rejected'],
	])('refuses %s', async (_, name, url, key) => {
		const bridge = installFakeBridge()
		const subscriptions = useSubscriptionsStore()
		subscriptions.newProfileName = name
		subscriptions.newProfileUrl = url
		await subscriptions.addExternal()
		expect(subscriptions.profileError).toBe(key)
		expect(bridge.calls).toEqual([])
	})

	it('asks before switching while connected and ends disconnected', async () => {
		const bridge = installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }) })
		useCoreStore().phase = 'CONNECTED'
		const subscriptions = useSubscriptionsStore()
		subscriptions.newProfileName = 'A'
		subscriptions.newProfileUrl = 'https://sub.example/a'
		const running = subscriptions.addExternal()
		for (let i = 0; i < 50 && !confirmations.current.value; i++) {
			await new Promise(resolve => setTimeout(resolve, 0))
		}
		expect(confirmations.current.value?.title).toBe('confirmation.switchTitle')
		confirmations.settle(confirmations.current.value!.id, true)
		await running
		expect(bridge.names()).toContain('disconnect')
		expect(bridge.names()).not.toContain('connect')
		expect(useCoreStore().phase).toBe('IDLE')
	})

	it('removing the active subscription clears the native profile', async () => {
		const bridge = installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }), clear_profile: () => null })
		const subscriptions = useSubscriptionsStore()
		subscriptions.newProfileName = 'A'
		subscriptions.newProfileUrl = 'https://sub.example/a'
		await subscriptions.addExternal()
		const removing = subscriptions.removeExternal(subscriptions.externalProfiles[0])
		for (let i = 0; i < 50 && !confirmations.current.value; i++) {
			await new Promise(resolve => setTimeout(resolve, 0))
		}
		expect(confirmations.current.value?.details).toEqual(['confirmation.activeSubscription'])
		confirmations.settle(confirmations.current.value!.id, true)
		await removing
		expect(bridge.names()).toContain('clear_profile')
		expect(subscriptions.externalProfiles).toEqual([])
		expect(subscriptions.profileKind).toBe('velmora')
		expect(useNodesStore().nodes).toEqual([])
	})

	it('saves an edited source: converted, kept as the source, the active profile re-activated', async () => {
		const bridge = installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }) })
		const subscriptions = useSubscriptionsStore()
		subscriptions.newProfileName = 'A'
		subscriptions.newProfileUrl = 'https://sub.example/a'
		await subscriptions.addExternal()
		const [record] = subscriptions.externalProfiles
		const edited = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'JP-02', server: 'j', server_port: 443, password: 'p' }] })
		const saves = bridge.names().filter(name => name === 'save_profile').length
		await subscriptions.saveExternalEdit(record.id, edited)
		expect(subscriptions.externalProfiles[0]).toMatchObject({ sourceRaw: edited, providerAutoUpdate: true })
		expect(useNodesStore().nodes.map(node => node.id)).toEqual(['JP-02'])
		expect(bridge.names().filter(name => name === 'save_profile').length).toBeGreaterThan(saves)
	})

	it.each([
		['a text without nodes', (id: string) => useSubscriptionsStore().saveExternalEdit(id, '{"outbounds": []}')],
		['a blank name', (id: string) => useSubscriptionsStore().saveExternalInfo(id, '  ', '', 0)],
		['a vanished profile', () => useSubscriptionsStore().saveExternalInfo('gone', 'B', '', 0)],
	])('a refused save (%s) leaves the stored profile as it was', async (_, save) => {
		installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }) })
		const subscriptions = useSubscriptionsStore()
		subscriptions.newProfileName = 'A'
		subscriptions.newProfileUrl = 'https://sub.example/a'
		await subscriptions.addExternal()
		const before = JSON.stringify(subscriptions.externalProfiles)
		await expect(save(subscriptions.externalProfiles[0].id)).rejects.toBeDefined()
		expect(JSON.stringify(subscriptions.externalProfiles)).toBe(before)
		expect(useCoreStore().busy).toBe(false)
	})
})
