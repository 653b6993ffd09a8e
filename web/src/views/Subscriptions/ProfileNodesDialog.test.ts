import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import type { SubscriptionRecord } from '@/domain/subscription/record'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import ProfileNodesDialog from './ProfileNodesDialog.vue'

const RAW = JSON.stringify({
	outbounds: [
		{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' },
		{ type: 'vless', tag: 'HK-02', server: 'h', server_port: 443, uuid: 'u' },
		{ type: 'trojan', tag: 'JP-01', server: 'j', server_port: 443, password: 'p' },
		{ type: 'selector', tag: 'select', outbounds: ['HK-01', 'HK-02', 'JP-01'] },
	],
})

function stored(raw = RAW): SubscriptionRecord {
	const record: SubscriptionRecord = {
		id: 'sub-1', name: 'Home', url: 'https://sub.example/a', raw, sourceRaw: 'source', providerAutoUpdate: true,
		autoUpdateHours: 6, updatedAt: '2026-01-01T00:00:00.000Z',
	}
	useSubscriptionsStore().setProfiles([record])
	return record
}

// A deadline for work that waits on the native side, not a time limit.
const SETTLED = { timeout: 10_000 }

const tags = (dialog: ReturnType<typeof mount>) => dialog.findAll('.nodes-row__tag').map(row => row.text())

describe('node-list dialog', { timeout: 30_000 }, () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('lists the nodes, filters them, deletes one and saves the kept ones with the paste', async () => {
		const bridge = installFakeBridge({
			convert_subscription: () => JSON.stringify({ outbounds: [{ type: 'vless', tag: 'US-01', server: 'u', server_port: 443, uuid: 'x' }] }),
		})
		const record = stored()
		const dialog = mount(ProfileNodesDialog, { props: { record } })
		expect(tags(dialog)).toEqual(['HK-01', 'HK-02', 'JP-01'])
		expect(dialog.find('.nodes-count').text()).toBe('3 nodes')

		await dialog.get('input[name="filter"]').setValue('  hk ')
		expect(tags(dialog)).toEqual(['HK-01', 'HK-02'])
		await dialog.get('[data-tag="HK-02"] button').trigger('click')
		expect(tags(dialog)).toEqual(['HK-01'])
		expect(dialog.find('.nodes-count').text()).toBe('2 nodes')
		await dialog.get('input[name="filter"]').setValue('us')
		expect(dialog.text()).toContain('No nodes')

		await dialog.get('textarea[name="paste"]').setValue('vless://x@u:443#US-01')
		await dialog.get('#profile-nodes-save').trigger('click')
		await vi.waitFor(() => expect(dialog.emitted('close')).toHaveLength(1), SETTLED)
		const saved = useSubscriptionsStore().externalProfiles[0]
		expect(JSON.parse(saved.raw).outbounds.map((o: { tag: string }) => o.tag).slice(0, 3)).toEqual(['HK-01', 'JP-01', 'US-01'])
		expect(saved.providerAutoUpdate).toBe(false)
		expect(bridge.names()).toContain('save_subscriptions')
	})

	it('shows a refused save in the dialog and keeps it open', async () => {
		installFakeBridge({ convert_subscription: () => JSON.stringify({ outbounds: [] }) })
		const record = stored()
		const dialog = mount(ProfileNodesDialog, { props: { record } })
		await dialog.get('textarea[name="paste"]').setValue('nothing useful')
		await dialog.get('#profile-nodes-save').trigger('click')
		await vi.waitFor(() => expect(dialog.find('[role="alert"]').text()).toBe('No nodes were found in the pasted text'), SETTLED)
		await flushPromises()
		expect(dialog.emitted('close')).toBeUndefined()
		expect(useSubscriptionsStore().externalProfiles[0].raw).toBe(RAW)
		expect(dialog.get('#profile-nodes-save').attributes('disabled')).toBeUndefined()
	})

	it('a configuration that does not parse shows the error and no rows', () => {
		installFakeBridge()
		const dialog = mount(ProfileNodesDialog, { props: { record: stored('proxies: [') } })
		expect(dialog.findAll('.nodes-row')).toEqual([])
		expect(dialog.get('[role="alert"]').text()).toBe('The subscription is not in a supported format')
	})

	it('the advanced link closes and asks for the source editor of the same profile', async () => {
		installFakeBridge()
		const dialog = mount(ProfileNodesDialog, { props: { record: stored() } })
		await dialog.get('#profile-nodes-advanced').trigger('click')
		expect(dialog.emitted('close')).toHaveLength(1)
		expect(dialog.emitted('advanced')).toEqual([['sub-1']])
	})
})
