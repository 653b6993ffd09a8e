import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { useConnectionStateStore } from '@/stores/connectionState'
import { useNetworkCheckStore } from '@/stores/networkCheck'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { useUiStore } from '@/stores/ui'
import SettingsPage from '@/views/Settings/SettingsPage.vue'
import SecuritySection from './SecuritySection.vue'

// The DNS settings live in the settings page's network category and exist
// only in TUN mode: the link is offered there and leads to them.
describe('security section DNS link', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge()
	})

	it('is hidden outside TUN mode', () => {
		useConnectionStateStore().$patch({ connectionMode: 'system' })
		const section = mount(SecuritySection, { props: { qualityRunning: false, desktop: false } })
		expect(section.findAll('button').map(button => button.text())).not.toContain('DNS settings')
	})

	it('opens the DNS settings in the network category in TUN mode', async () => {
		useConnectionStateStore().$patch({ connectionMode: 'tun' })
		const section = mount(SecuritySection, { props: { qualityRunning: false, desktop: false } })
		await section.get('#security-dns-settings').trigger('click')
		const ui = useUiStore()
		expect(ui.tab).toBe('settings')
		const page = mount(SettingsPage, { attachTo: document.body })
		await flushPromises()
		expect(page.get('#settings-dns').isVisible()).toBe(true)
		expect(page.get('.settings-page__categories [aria-pressed="true"], .settings-page__categories [aria-checked="true"]').text()).toBe('Network')
		expect(ui.settingsTarget).toBeNull()
		page.unmount()
	})
})

describe('security section exit address', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge()
	})

	it('is masked as on the quality tab until asked for', async () => {
		useNetworkCheckStore().$patch(state => {
			// Replaced whole, as an assignment would; a patch object would merge.
			Object.assign(state, { exit: { text: '203.0.113.7', tone: 'ok' } })
		})
		const section = mount(SecuritySection, { props: { qualityRunning: false, desktop: false } })
		expect(section.get('[data-tile="exit"]').text()).toContain('203.***.***.7')
		expect(section.get('[data-tile="exit"]').text()).not.toContain('203.0.113.7')
		await section.get('#security-exit-ip button').trigger('click')
		expect(section.get('[data-tile="exit"]').text()).toContain('203.0.113.7')
	})
})

describe('security section rows', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge()
	})

	it('gives the traffic scope and the TUN-only kill switch a label each', () => {
		useConnectionStateStore().$patch({ connectionMode: 'system' })
		const section = mount(SecuritySection, { props: { qualityRunning: false, desktop: false } })
		expect(section.get('[data-row="scope"]').text()).toBe('TrafficThrough the proxy')
		expect(section.get('[data-row="kill-switch"]').text()).toBe('Kill switchAvailable in TUN mode only')
	})
})
