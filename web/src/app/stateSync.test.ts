import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, effectScope } from 'vue'

import { memorySettings } from '@/bridge/memorySettings'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import { notifier } from '@/services/notifier'
import { stopFollowingState } from '@/services/stateDocuments'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { useI18nStore } from '@/stores/i18n'
import { useNodesStore } from '@/stores/nodes'
import { attachClientSettings, forgetClientSettings, persistPlugin } from '@/stores/persist'
import { useSettingsStore } from '@/stores/settings'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { type FakeBridge, installFakeBridge } from '@/stores/testing/fakeBridge'
import { toggle } from './connect'
import { followNativeState, watchStateSync } from './stateSync'

// One page of two: what the other page changes reaches this one through the
// native side's announcements, and what this page does on a revision the
// other page has replaced is refused and read again.

const SETTLED = { timeout: 5_000 }

function record(id: string, name: string, tags: string[]): SubscriptionRecord {
	return {
		id,
		name,
		url: `https://sub.example/${id}`,
		raw: JSON.stringify({ outbounds: tags.map((tag, i) => ({ type: 'trojan', tag, server: 'h', server_port: 443 + i, password: 'p' })) }),
		sourceRaw: '',
		updatedAt: '2026-01-01T00:00:00.000Z',
	}
}

const DAILY = record('daily', 'Daily', ['Tokyo 01', 'Osaka 02'])
const THIRD = record('third', 'Third', ['Paris 09'])

// The other page stores `list` with `active` (the fake keeps the document
// as the native side does) and the native side announces it.
function otherPageStores(bridge: FakeBridge, list: SubscriptionRecord[], active: string): void {
	bridge.subscriptions.data = JSON.stringify(list)
	bridge.subscriptions.active = active
	bridge.emit('state://subscriptions', { revision: ++bridge.revisions.subscriptions })
}

describe('what another page changes', () => {
	let bridge: FakeBridge
	const scope = effectScope(true)

	beforeEach(async () => {
		setActivePinia(createPinia())
		memorySettings.clear()
		bridge = installFakeBridge({ load_network_settings: () => ({ proxyPort: 3128, allowLan: true, tun: {} }) })
		scope.run(() => watchStateSync())
		await followNativeState(() => undefined)
	})

	afterEach(() => {
		stopFollowingState()
	})

	it('an import and an activation show here as stored, without storing anything over them', async () => {
		otherPageStores(bridge, [DAILY], DAILY.id)
		const subscriptions = useSubscriptionsStore()
		await vi.waitFor(() => expect(subscriptions.activeExternalId).toBe(DAILY.id), SETTLED)
		expect(useNodesStore().nodes.map(node => node.name)).toEqual(['Tokyo 01', 'Osaka 02'])

		otherPageStores(bridge, [DAILY, THIRD], THIRD.id)
		await vi.waitFor(() => expect(subscriptions.activeExternalId).toBe(THIRD.id), SETTLED)
		expect(subscriptions.externalProfiles.map(item => item.name)).toEqual(['Daily', 'Third'])
		expect(useNodesStore().selectedNode).toBe('Paris 09')
		expect(bridge.names().filter(name => ['save_subscriptions', 'activate_subscription', 'save_profile'].includes(name))).toEqual([])

		// Removed there: nothing is active here any more.
		otherPageStores(bridge, [DAILY], '')
		await vi.waitFor(() => expect(subscriptions.profileKind).toBe('velmora'), SETTLED)
		expect(useNodesStore().nodes).toEqual([])
	})

	// The list another page stored became unreadable (a hand edit, a full
	// disk): this page keeps what it showed but stores nothing over the file
	// until a read succeeds again.
	it('a read that fails stops this page\'s saves until one succeeds', async () => {
		otherPageStores(bridge, [DAILY], DAILY.id)
		const subscriptions = useSubscriptionsStore()
		await vi.waitFor(() => expect(subscriptions.activeExternalId).toBe(DAILY.id), SETTLED)
		const load = bridge.handlers.get('load_subscriptions')!
		bridge.handlers.set('load_subscriptions', () => Promise.reject('native.subscriptionListInvalid'))
		bridge.emit('state://subscriptions', { revision: ++bridge.revisions.subscriptions })
		await vi.waitFor(() => expect(subscriptions.listUnread).toBe(true), SETTLED)
		expect(subscriptions.externalProfiles.map(item => item.id)).toEqual([DAILY.id])
		await expect(subscriptions.persistExternal([DAILY, THIRD])).rejects.toThrow('error.subscriptionListUnread')
		expect(bridge.names()).not.toContain('save_subscriptions')

		bridge.handlers.set('load_subscriptions', load)
		otherPageStores(bridge, [DAILY], DAILY.id)
		await vi.waitFor(() => expect(subscriptions.listUnread).toBe(false), SETTLED)
		await subscriptions.persistExternal([DAILY, THIRD])
		expect(bridge.names()).toContain('save_subscriptions')
	})

	it('waits while this page\'s own operation runs, then reads the latest', async () => {
		const connection = useConnectionStateStore()
		connection.claimBusy()
		otherPageStores(bridge, [DAILY], DAILY.id)
		otherPageStores(bridge, [DAILY, THIRD], THIRD.id)
		await new Promise(resolve => setTimeout(resolve, 20))
		expect(useSubscriptionsStore().externalProfiles).toEqual([])
		connection.releaseBusy()
		await vi.waitFor(() => expect(useSubscriptionsStore().activeExternalId).toBe(THIRD.id), SETTLED)
		expect(bridge.names().filter(name => name === 'load_subscriptions')).toHaveLength(1)
	})

	it('the node another page chose for the same subscription is chosen here too', async () => {
		otherPageStores(bridge, [DAILY], DAILY.id)
		await vi.waitFor(() => expect(useNodesStore().selectedNode).toBe('Tokyo 01'), SETTLED)
		bridge.emit('state://profile', { revision: ++bridge.revisions.profile, subscription: DAILY.id, node: 'Osaka 02' })
		await vi.waitFor(() => expect(useNodesStore().selectedNode).toBe('Osaka 02'), SETTLED)
		bridge.emit('state://profile', { revision: ++bridge.revisions.profile, subscription: THIRD.id, node: 'Paris 09' })
		// A profile of another subscription chooses nothing here.
		await new Promise(resolve => setTimeout(resolve, 20))
		expect(useNodesStore().selectedNode).toBe('Osaka 02')
	})

	it('the language, the rule sets and the network settings follow', async () => {
		memorySettings.set('locale', 'de')
		bridge.emit('state://settings', { revision: ++bridge.revisions.settings, key: 'locale' })
		await vi.waitFor(() => expect(useI18nStore().locale).toBe('de'), SETTLED)

		memorySettings.set('customRuleSets', [])
		bridge.emit('state://rule-sets', { revision: ++bridge.revisions.ruleSets })
		await vi.waitFor(() => expect(useCustomRulesStore().ready).toBe(true), SETTLED)

		bridge.emit('state://network', { revision: ++bridge.revisions.network })
		await vi.waitFor(() => expect(useSettingsStore().networkSettings.proxyPort).toBe(3128), SETTLED)
		expect(useSettingsStore().draftProxyPort).toBe('3128')
	})

	it('a connect from a page that is behind starts nothing, says so, and the page catches up', async () => {
		// This page showed Daily; the other page's switch to Third never
		// reached it (no announcement).
		bridge.subscriptions.data = JSON.stringify([DAILY])
		bridge.subscriptions.active = DAILY.id
		bridge.emit('state://subscriptions', { revision: ++bridge.revisions.subscriptions })
		await vi.waitFor(() => expect(useSubscriptionsStore().activeExternalId).toBe(DAILY.id), SETTLED)
		bridge.subscriptions.data = JSON.stringify([DAILY, THIRD])
		bridge.subscriptions.active = THIRD.id
		bridge.revisions.subscriptions++
		bridge.handlers.set('save_profile', args => {
			const origin = args.origin as { basis?: number }
			if (origin.basis !== bridge.revisions.subscriptions) {
				throw 'native.stateChanged'
			}
			return { revision: ++bridge.revisions.profile }
		})

		const shown = vi.spyOn(notifier, 'show')
		await toggle()
		const connection = useConnectionStateStore()
		expect(bridge.names()).not.toContain('connect')
		expect(connection.phase).toBe('IDLE')
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error', body: useI18nStore().tx('native.stateChanged') }))
		await vi.waitFor(() => expect(useSubscriptionsStore().activeExternalId).toBe(THIRD.id), SETTLED)

		// Up to date now: the next press connects the subscription it shows.
		await toggle()
		const connect = bridge.calls.find(call => call.cmd === 'connect')
		expect(connect?.args.profile).toBe(bridge.revisions.profile)
		const saved = bridge.calls.filter(call => call.cmd === 'save_profile').at(-1)
		expect(saved?.args.origin).toMatchObject({ subscription: THIRD.id, node: 'Paris 09' })
	})
})

// The choices that decide what runs are the client's: what another page
// stored shows here (the routing, the chain and the saved chains of the
// active subscription), and a connect runs what the client holds even when
// its announcement never reached this page.
describe('the choices another page stored', () => {
	let bridge: FakeBridge
	const scope = effectScope(true)

	beforeEach(async () => {
		const pinia = createPinia()
		pinia.use(persistPlugin)
		createApp({}).use(pinia)
		setActivePinia(pinia)
		localStorage.clear()
		memorySettings.clear()
		forgetClientSettings()
		bridge = installFakeBridge({ load_network_settings: () => ({ proxyPort: 3128, allowLan: true, tun: {} }) })
		scope.run(() => watchStateSync())
		await followNativeState(() => undefined)
	})

	afterEach(() => {
		stopFollowingState()
	})

	// The other page applied a chain ending at Osaka 02: its stored profile's
	// announcement comes before that of its choices.
	it('a node the other page stored is shown without writing this page\'s older chain over its record', async () => {
		otherPageStores(bridge, [DAILY], DAILY.id)
		await vi.waitFor(() => expect(useSubscriptionsStore().activeExternalId).toBe(DAILY.id), SETTLED)
		useConnectionChoicesStore().markStarted()
		await attachClientSettings()
		const theirs = {
			routeMode: 'rule', chinaGeosite: true, adBlock: false,
			selectedNodes: { daily: 'Osaka 02' }, chains: { daily: ['Tokyo 01', 'Osaka 02'] },
			chainGroupsByProfile: {}, groupChoices: {},
		}
		memorySettings.set('connectionChoices', theirs)
		const writes = () => bridge.calls.filter(call => call.cmd === 'set_client_setting' && call.args.key === 'connectionChoices').length
		const before = writes()
		bridge.emit('state://profile', { revision: ++bridge.revisions.profile, subscription: DAILY.id, node: 'Osaka 02' })
		await vi.waitFor(() => expect(useNodesStore().selectedNode).toBe('Osaka 02'), SETTLED)
		await new Promise(resolve => setTimeout(resolve, 50))
		expect(writes()).toBe(before)
		expect(memorySettings.get('connectionChoices')).toEqual(theirs)
	})

	it('show here, and a connect builds what the client holds', async () => {
		otherPageStores(bridge, [DAILY], DAILY.id)
		await vi.waitFor(() => expect(useSubscriptionsStore().activeExternalId).toBe(DAILY.id), SETTLED)
		const choices = useConnectionChoicesStore()
		choices.markStarted()
		await attachClientSettings()
		await useCustomRulesStore().load()

		const stored = (routeMode: string) => ({
			routeMode, chinaGeosite: true, adBlock: false,
			selectedNodes: { daily: 'Osaka 02' },
			chains: { daily: ['Tokyo 01', 'Osaka 02'] },
			chainGroupsByProfile: { daily: [{ id: 'g1', name: 'JP then US', nodes: ['Tokyo 01', 'Osaka 02'] }] },
			groupChoices: {},
		})
		memorySettings.set('connectionChoices', stored('global'))
		bridge.emit('state://settings', { revision: ++bridge.revisions.settings, key: 'connectionChoices' })
		await vi.waitFor(() => expect(choices.routeMode).toBe('global'), SETTLED)
		await vi.waitFor(() => expect(useChainStore().chain).toEqual(['Tokyo 01', 'Osaka 02']), SETTLED)
		expect(useChainStore().chainGroups.map(group => group.name)).toEqual(['JP then US'])
		expect(useNodesStore().selectedNode).toBe('Osaka 02')
		await new Promise(resolve => setTimeout(resolve, 50))
		expect(bridge.names()).not.toContain('save_profile')

		// Direct stored there, its announcement lost on the way here.
		memorySettings.set('connectionChoices', stored('direct'))
		await toggle()
		expect(choices.routeMode).toBe('direct')
		const saved = bridge.calls.filter(call => call.cmd === 'save_profile').at(-1)
		expect(JSON.parse(String(saved?.args.config)).route.final).toBe('direct')
		expect(bridge.names()).toContain('connect')
	})
})
