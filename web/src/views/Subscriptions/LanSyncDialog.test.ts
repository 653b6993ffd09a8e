import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import type { PeerDevice } from '@/bridge/types'
import { notifier } from '@/services/notifier'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { type FakeBridge, type Handler, installFakeBridge } from '@/stores/testing/fakeBridge'
import LanSyncDialog from './LanSyncDialog.vue'

const SETTLED = { timeout: 10_000 }

const node = (tag: string) => ({ type: 'trojan', tag, server: 'h', server_port: 443, password: 'p' })
const config = (tag: string) => JSON.stringify({ outbounds: [node(tag)] })

function device(alias: string, fingerprint: string, trusted: boolean): PeerDevice {
	return { alias, fingerprint, address: `192.0.2.${fingerprint.length}`, port: 53317, trusted, deviceType: 'desktop' }
}

const PEERS = [device('Laptop', 'fp-laptop', true), device('Stranger', 'fp-x', false), device('Phone', 'fp-phone-1', true)]

function lanBridge(syncPull: Handler): FakeBridge {
	return installFakeBridge({
		lan_start: () => null,
		lan_refresh_devices: () => null,
		lan_scan_subnet: () => null,
		lan_sync_pull: syncPull,
	})
}

async function opened(bridge: FakeBridge) {
	const dialog = mount(LanSyncDialog)
	await vi.waitFor(() => expect(bridge.names()).toContain('lan_scan_subnet'), SETTLED)
	bridge.emit('lan://devices', PEERS)
	await flushPromises()
	return dialog
}

describe('LAN sync dialog', { timeout: 30_000 }, () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('starts the service, listens before it asks for the devices and lists the paired ones', async () => {
		const bridge = lanBridge(() => '')
		const dialog = mount(LanSyncDialog)
		expect(dialog.text()).toContain('No paired device to sync from')
		await vi.waitFor(() => expect(bridge.names()).toEqual(['lan_start', 'lan_refresh_devices', 'lan_scan_subnet']), SETTLED)
		expect(bridge.listenerCount('lan://devices')).toBe(1)
		bridge.emit('lan://devices', PEERS)
		await flushPromises()
		expect(dialog.findAll('.sync-device strong').map(item => item.text())).toEqual(['Laptop', 'Phone'])
		expect(dialog.get('[data-fingerprint="fp-laptop"]').text()).toContain('192.0.2.9')
		bridge.emit('lan://devices', [])
		await flushPromises()
		expect(dialog.findAll('.sync-device')).toEqual([])
	})

	it('a failing start, refresh and scan still open the dialog', async () => {
		const refuse = () => Promise.reject('native.lanError')
		const bridge = installFakeBridge({ lan_start: refuse, lan_refresh_devices: refuse, lan_scan_subnet: refuse })
		const dialog = mount(LanSyncDialog)
		await vi.waitFor(() => expect(bridge.names()).toContain('lan_scan_subnet'), SETTLED)
		bridge.emit('lan://devices', PEERS)
		await flushPromises()
		expect(dialog.findAll('.sync-device')).toHaveLength(2)
	})

	it('syncs from a device: takes the subscriptions over, tells how many and closes', async () => {
		const show = vi.spyOn(notifier, 'show')
		let answer: (payload: string) => void = () => undefined
		const bridge = lanBridge(() => new Promise(resolve => {
			answer = resolve
		}))
		const dialog = await opened(bridge)
		await dialog.get('[data-fingerprint="fp-phone-1"] button').trigger('click')
		expect(bridge.calls.find(call => call.cmd === 'lan_sync_pull')?.args).toEqual({ fingerprint: 'fp-phone-1' })
		expect(dialog.get('[data-fingerprint="fp-phone-1"] button').text()).toBe('Syncing…')
		expect(dialog.findAll('.sync-device button').every(button => button.attributes('disabled') !== undefined)).toBe(true)

		answer(JSON.stringify({
			v: 1,
			subs: ['A', 'B', 'C'].map(name => ({ name, url: `https://sub.example/${name}`, content: config(name) })),
			sel: { activeUrl: null, activeName: null, node: null, chain: [] },
		}))
		await vi.waitFor(() => expect(dialog.emitted('close')).toHaveLength(1), SETTLED)
		expect(show).toHaveBeenCalledWith({ kind: 'success', body: 'Synced 3 subscriptions' })
		expect(useSubscriptionsStore().externalProfiles.map(record => record.name)).toEqual(['A', 'B', 'C'])
	})

	it('tells of one subscription in the singular', async () => {
		const show = vi.spyOn(notifier, 'show')
		const dialog = await opened(lanBridge(() => JSON.stringify({
			v: 1,
			subs: [{ name: 'A', url: 'https://sub.example/A', content: config('A') }],
			sel: { activeUrl: null, activeName: null, node: null, chain: [] },
		})))
		await dialog.get('[data-fingerprint="fp-phone-1"] button').trigger('click')
		await vi.waitFor(() => expect(dialog.emitted('close')).toHaveLength(1), SETTLED)
		expect(show).toHaveBeenCalledWith({ kind: 'success', body: 'Synced 1 subscription' })
	})

	it.each([
		['a refusal by the peer', () => Promise.reject('native.lanRejected'), 'The device refused the sync'],
		['a payload that is not a sync payload', () => '{"v":7}', 'The sync data is invalid'],
		['another native failure', () => Promise.reject('native.lanError'), 'LAN transfer error'],
	])('%s shows an error and keeps the dialog open', async (_, pull, text) => {
		const show = vi.spyOn(notifier, 'show')
		const dialog = await opened(lanBridge(pull))
		await dialog.get('[data-fingerprint="fp-laptop"] button').trigger('click')
		await vi.waitFor(() => expect(show).toHaveBeenCalledWith({ kind: 'error', body: text }), SETTLED)
		await flushPromises()
		expect(dialog.emitted('close')).toBeUndefined()
		expect(dialog.get('[data-fingerprint="fp-laptop"] button').text()).toBe('Sync now')
		expect(dialog.get('[data-fingerprint="fp-laptop"] button').attributes('disabled')).toBeUndefined()
		expect(useSubscriptionsStore().externalProfiles).toEqual([])
	})

	it('refuses while another operation runs, without pulling anything in', async () => {
		const show = vi.spyOn(notifier, 'show')
		const dialog = await opened(lanBridge(() => JSON.stringify({ v: 1, subs: [{ name: 'A', url: '', content: config('A') }] })))
		useConnectionStateStore().$patch({ busy: true })
		await dialog.get('[data-fingerprint="fp-laptop"] button').trigger('click')
		await vi.waitFor(() => expect(show).toHaveBeenCalledWith({ kind: 'error', body: expect.any(String) }), SETTLED)
		expect(useSubscriptionsStore().externalProfiles).toEqual([])
	})

	it('stops listening to the devices when it goes away', async () => {
		const bridge = lanBridge(() => '')
		const dialog = await opened(bridge)
		expect(bridge.listenerCount('lan://devices')).toBe(1)
		dialog.unmount()
		expect(bridge.listenerCount('lan://devices')).toBe(0)
	})

	it('closing before the listener is in place leaves none behind', async () => {
		const bridge = lanBridge(() => '')
		mount(LanSyncDialog).unmount()
		await flushPromises()
		await vi.waitFor(() => expect(bridge.names()).toContain('lan_start'), SETTLED)
		await flushPromises()
		expect(bridge.listenerCount('lan://devices')).toBe(0)
	})
})
