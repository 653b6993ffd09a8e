import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { useLanStore } from '@/stores/lan'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import DeviceRail from './DeviceRail.vue'

const LOCAL = { alias: 'Desk', fingerprint: 'fp-desk', address: '192.0.2.7', port: 53317, deviceType: 'desktop' }
const SETTINGS = { alias: 'Desk', discoverable: true }

describe('LAN device rail header', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('names this device and its visibility once the service answered, and never guesses before', async () => {
		let answer: (value: unknown) => void = () => undefined
		installFakeBridge({
			lan_start: () => new Promise(resolve => {
				answer = resolve
			}),
			lan_get_local_device: () => LOCAL,
			lan_get_settings: () => SETTINGS,
			lan_list_transfers: () => [],
			lan_list_trusted: () => [],
			lan_refresh_devices: () => null,
			lan_scan_subnet: () => null,
		})
		const rail = mount(DeviceRail)
		const lan = useLanStore()
		void lan.start()
		await flushPromises()
		// Starting: no name yet, so no "· Hidden" after an empty name.
		const header = () => rail.get('.lan-rail__state').text().replace(/\s+/g, ' ').trim()
		expect(header()).toBe('Starting…')
		expect(rail.find('.lan-rail__alias').exists()).toBe(false)
		answer(null)
		await flushPromises()
		expect(rail.get('.lan-rail__alias').text()).toBe('Desk')
		expect(rail.get('.lan-rail__visibility').text()).toBe('· Visible')
	})
})
