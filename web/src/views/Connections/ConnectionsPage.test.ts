import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { useI18nStore } from '@/stores/i18n'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import ConnectionsPage from './ConnectionsPage.vue'

function row(id: string, processPath: string, downloadSpeed: number) {
	return {
		id, metadata: { processPath, host: `${id}.example.test`, destinationPort: '443', network: 'tcp', type: 'HTTP' },
		upload: 10, download: 100, chains: ['direct'], uploadSpeed: 0, downloadSpeed,
	}
}

const VIEW = {
	session: 7, running: true, uploadTotal: 0, downloadTotal: 0, closed: [],
	active: [row('a', '/usr/bin/curl', 5), row('b', '/usr/bin/wget', 50), row('c', '/usr/bin/curl', 1)],
}

async function settle(): Promise<void> {
	for (let i = 0; i < 5; i++) {
		await flushPromises()
	}
}

describe('Connections page', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		// The test document lays nothing out; the list needs a viewport to fill.
		vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600)
		vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800)
	})
	afterEach(() => vi.restoreAllMocks())

	it('watches while shown, groups by application and saves a policy', async () => {
		const bridge = installFakeBridge({
			list_connections: () => VIEW,
			set_connection_watch: () => null,
			set_application_policy: args => ({ policies: { [String(args.app)]: args.policy }, applied: true, closed: 2 }),
		})
		const page = mount(ConnectionsPage, { attachTo: document.body })
		await settle()
		expect(bridge.calls.find(call => call.cmd === 'set_connection_watch')?.args).toMatchObject({ kind: 'details', on: true })
		expect(page.findAll('[data-app]').map(item => [item.attributes('data-app'), item.text().includes('2')])).toEqual([
			['wget', false], ['curl', true],
		])
		expect(page.get('#connection-count').text()).toBe('3')

		await page.get('[data-policy-app="curl"]').trigger('click')
		expect(page.get('#save-policy').attributes('disabled')).toBeDefined()
		await page.get('[data-policy="direct"]').trigger('click')
		await page.get('[data-policy="inherit"]').trigger('click')
		expect(page.get('#save-policy').attributes('disabled')).toBeDefined()
		await page.get('[data-policy="block"]').trigger('click')
		await page.get('#save-policy').trigger('click')
		await settle()
		expect(bridge.calls.find(call => call.cmd === 'set_application_policy')?.args).toEqual({ app: 'curl', policy: 'block' })
		expect(page.get('#policy-panel').text()).toContain('Policy applied')
		expect(page.get('[data-policy-app="curl"]').text()).toBe('Block')

		page.unmount()
		await settle()
		expect(bridge.calls.filter(call => call.cmd === 'set_connection_watch').at(-1)?.args).toMatchObject({ on: false })
	})

	it('reads again with the mark of the view it holds and fills the short rows from it', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
		const answers = [
			{ ...VIEW, revision: 4 },
			// "a" and "b" are held: they come short; "c" closed since.
			{ ...VIEW, revision: 5, active: [['b', 10, 4096, 0, 2048], 'a'], closed: [{ ...VIEW.active[2], downloadSpeed: 0 }] },
		]
		const bridge = installFakeBridge({
			list_connections: () => answers.shift() ?? Promise.reject('native.connectionsUnavailable'),
			set_connection_watch: () => null,
		})
		const page = mount(ConnectionsPage, { attachTo: document.body })
		await settle()
		await page.get('#connections-view button:nth-of-type(2)').trigger('click')
		vi.advanceTimersByTime(1500)
		await settle()
		expect(bridge.calls.filter(call => call.cmd === 'list_connections').map(call => call.args)).toEqual([{}, { session: 7, revision: 4 }])
		expect(page.findAll('[data-connection-id]').map(item => [item.attributes('data-connection-id'), item.get('.cell-download').text()]))
			.toEqual([['b', '4.0 KB'], ['a', '100 B']])
		expect(page.get('#show-closed').text()).toContain('1')
		vi.useRealTimers()
		page.unmount()
	})

	it('sizes use the interface language\'s decimal mark in the list and the details', async () => {
		installFakeBridge({
			list_connections: () => ({ ...VIEW, active: [{ ...row('a', '/usr/bin/curl', 1536), download: 1536 }] }),
			set_connection_watch: () => null,
		})
		useI18nStore().setLocale('de')
		const page = mount(ConnectionsPage, { attachTo: document.body })
		await settle()
		await page.get('#connections-view button:nth-of-type(2)').trigger('click')
		await settle()
		expect(page.get('.cell-download').text()).toBe('1,5 KB')
		await page.get('[data-connection-id="a"]').trigger('click')
		await settle()
		expect(document.body.textContent).toContain('1,5 KB/s')
		expect(document.body.textContent).not.toMatch(/\d\.\d KB/)
		page.unmount()
	})

	it('a failed read says so and the connections view explains an idle core', async () => {
		installFakeBridge({
			list_connections: () => Promise.reject('native.connectionsUnavailable'),
			set_connection_watch: () => null,
		})
		const page = mount(ConnectionsPage, { attachTo: document.body })
		await settle()
		expect(page.get('[role="alert"]').text()).toBe('Could not load connections. Make sure the client is connected.')
		expect(page.text()).toContain('Connect to see network requests')
		page.unmount()
	})
})
