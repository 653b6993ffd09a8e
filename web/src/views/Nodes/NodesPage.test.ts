import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, type PropType } from 'vue'

import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import NodesPage from './NodesPage.vue'

// Every row at once: the page's own list only makes the rows in view, which
// a page without layout has none of.
const AllRows = defineComponent({
	props: { items: { type: Array as PropType<unknown[]>, required: true } },
	setup(props, { slots }) {
		return () => h('div', props.items.map((item, index) => slots.item?.({ item, index })))
	},
})

const RAW = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' }] })
// The same node behind a url-test group that the catch-all rule sends the
// traffic to: the pick does not change what carries it.
const GROUPED = JSON.stringify({
	outbounds: [
		{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' },
		{ type: 'clash-url-test', tag: 'Auto', outbounds: ['HK-01'], interval: '300s' },
	],
	route: { rules: [{ outbound: 'Auto' }] },
})

describe('nodes page', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge({ get_auto_selection: () => ({ tag: '', delay: 0 }) })
		const subscriptions = useSubscriptionsStore()
		subscriptions.setProfiles([{ id: 'sub-1', name: 'Home', url: 'https://sub.example/a', raw: RAW, sourceRaw: RAW, updatedAt: '2026-01-01T00:00:00.000Z' }])
		subscriptions.showRecord(subscriptions.externalProfiles[0])
		const nodes = useNodesStore()
		nodes.setNodes([
			{ id: 'HK-01', name: 'HK-01', region: '', host: 'h', port: 443, protocol: 'trojan', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 },
		])
		nodes.chooseNode('HK-01')
	})

	it('says "In use" of the chosen node only while the connected core runs this profile', async () => {
		const page = mount(NodesPage, { attachTo: document.body, global: { stubs: { VirtualList: AllRows } } })
		const line = () => page.get('.node-card[data-node="HK-01"] .node-card__line').text()
		expect(line()).toContain('Selected')
		expect(line()).not.toContain('In use')

		const connection = useConnectionStateStore()
		connection.applySnapshot({ phase: 'CONNECTED', message: '', logs: [], profile: { revision: 1, subscription: 'sub-1', node: 'HK-01' } })
		await nextTick()
		expect(line()).toContain('In use')

		connection.applySnapshot({ phase: 'CONNECTED', message: '', logs: [], profile: { revision: 2, subscription: 'sub-9', node: 'X' } })
		await nextTick()
		expect(line()).toContain('Selected')
		page.unmount()
	})

	it('marks the group the rules use as carrying the traffic only while a core serves, as reconnecting while it comes back, else as what the connect uses', async () => {
		const subscriptions = useSubscriptionsStore()
		subscriptions.setProfiles([{ id: 'sub-1', name: 'Home', url: 'https://sub.example/a', raw: GROUPED, sourceRaw: GROUPED, updatedAt: '2026-01-01T00:00:00.000Z' }])
		subscriptions.showRecord(subscriptions.externalProfiles[0])
		const page = mount(NodesPage, { attachTo: document.body, global: { stubs: { VirtualList: AllRows } } })
		const stored = { revision: 1, subscription: 'sub-1', node: 'HK-01', carrier: 'Auto' }
		const restart = { restart: { attempt: 1, limit: 5 }, carrier: 'Auto', profile: stored, lastGroups: { subscription: 'sub-1', members: { Auto: 'HK-01' } } }
		const cases = [
			['IDLE', {}, 'Used when you connect'],
			['CONNECTED', { carrier: 'Auto', groups: { Auto: 'HK-01' }, profile: stored }, 'Carries the traffic'],
			['RECONNECTING', restart, 'Reconnecting'],
			['CONNECTING', restart, 'Reconnecting'],
			['FAILED', {}, 'Used when you connect'],
		] as const
		for (const [phase, facts, mark] of cases) {
			useConnectionStateStore().applySnapshot({ phase, message: '', logs: [], storedProfile: stored, ...facts })
			await nextTick()
			expect(page.get('.group-chip[data-group="Auto"] .pill').text(), phase).toBe(mark)
			expect(page.get('.group-chip[data-group="Auto"] .group-chip__member').text(), phase).toBe(phase === 'IDLE' ? '—' : 'HK-01')
		}
		page.unmount()
	})
})
