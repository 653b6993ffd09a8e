import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { installFakeBridge } from '@/stores/testing/fakeBridge'
import ExitInfo from './ExitInfo.vue'

const REPORT = { ip: '203.0.113.5', country: 'DE', viaProxy: true, checkedAt: '2026-01-01T00:00:00Z', source: 'geo',
	geo: { isp: 'Example Net', asn: 64500, timezone: 'Europe/Berlin' } }

// The shared cache keeps results by network key: each case has its own.
let run = 0
const keys = () => {
	run++
	return { direct: `direct:n${run}::rule`, proxy: `proxy:n${run}::rule` }
}

function lookups(bridge: ReturnType<typeof installFakeBridge>): unknown[] {
	return bridge.calls.filter(call => call.cmd === 'get_exit_info').map(call => call.args.viaProxy)
}

const provider = (strip: ReturnType<typeof mount>) => strip.findAll('.exit__col')[1].findAll('span')[1]

describe('exit strip', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('without a connection checks nothing by itself and says when it will, in no error style', async () => {
		const bridge = installFakeBridge({ get_exit_info: () => Promise.reject('native.exitIpQueryFailed') })
		const strip = mount(ExitInfo, { props: { connected: false, direct: false, pending: false, networkKey: keys().direct } })
		await flushPromises()
		expect(lookups(bridge)).toEqual([])
		expect(strip.get('#exit-address').text()).toBe('—')
		expect(provider(strip).text()).toBe('Checked once you connect')
		expect(provider(strip).classes()).toEqual(['muted'])
	})

	it('asked without a connection, checks the direct exit and shows that check\'s failure', async () => {
		const bridge = installFakeBridge({ get_exit_info: () => Promise.reject('native.exitIpQueryFailed') })
		const strip = mount(ExitInfo, { props: { connected: false, direct: false, pending: false, networkKey: keys().direct } })
		await flushPromises()
		await strip.get('button[aria-label="Refresh exit IP"]').trigger('click')
		await flushPromises()
		expect(lookups(bridge)).toEqual([false])
		expect(provider(strip).text()).toBe('Unable to check exit IP. Try again later.')
		expect(provider(strip).classes()).toContain('exit__error')
	})

	// The check through the proxy failed because nothing comes back through
	// the node: the card says that, not that the check itself is to blame.
	it('names a silent node as the reason the exit is unknown, and only through the proxy', async () => {
		installFakeBridge({ get_exit_info: () => Promise.reject('native.exitIpQueryFailed') })
		const key = keys()
		const strip = mount(ExitInfo, { props: { connected: true, direct: false, pending: false, networkKey: key.proxy } })
		await flushPromises()
		expect(provider(strip).text()).toBe('Unable to check exit IP. Try again later.')
		await strip.setProps({ silent: true })
		expect(provider(strip).text()).toBe('Nothing comes back through the node, so the exit IP is unknown.')
		expect(provider(strip).classes()).toContain('exit__error')
	})

	it('checks the exit by itself once connected, and nothing after the disconnect', async () => {
		const bridge = installFakeBridge({ get_exit_info: () => REPORT })
		const key = keys()
		const strip = mount(ExitInfo, { props: { connected: false, direct: false, pending: false, networkKey: key.direct } })
		await flushPromises()
		await strip.setProps({ connected: true, networkKey: key.proxy })
		await flushPromises()
		expect(lookups(bridge)).toEqual([true])
		expect(provider(strip).text()).toBe('Example Net · AS64500')
		expect(strip.get('#exit-address').text()).toBe('Germany · ••••••••')

		await strip.setProps({ connected: false, networkKey: key.direct })
		await flushPromises()
		expect(lookups(bridge)).toEqual([true])
		expect(provider(strip).text()).toBe('Checked once you connect')
	})
})
