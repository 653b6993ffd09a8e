import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'

import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { TRAFFIC_POLL_MS, useTrafficRates } from './useTrafficRates'

const totals = { uploadTotal: 10, downloadTotal: 20, session: 1, running: true, uploadSpeed: 3, downloadSpeed: 4, history: [] }

function mountRates(connected: { value: boolean }) {
	let rates!: ReturnType<typeof useTrafficRates>
	const host = mount(defineComponent({
		setup() {
			rates = useTrafficRates(() => connected.value)
			return () => h('div')
		},
	}))
	return { host, rates: () => rates }
}

describe('useTrafficRates', () => {
	beforeEach(() => vi.useFakeTimers())
	afterEach(() => vi.useRealTimers())

	it('reads the rates each second while mounted, drops them on a disconnect and stops when gone', async () => {
		const bridge = installFakeBridge({ connection_traffic: () => totals, set_connection_watch: () => null })
		const connected = ref(true)
		const { host, rates } = mountRates(connected)
		await vi.advanceTimersByTimeAsync(0)
		expect(rates().down.value).toBe(4)
		expect(rates().upTotal.value).toBe(10)
		expect(bridge.calls.find(call => call.cmd === 'set_connection_watch')?.args).toMatchObject({ kind: 'summary', on: true })

		connected.value = false
		await nextTick()
		expect(rates().down.value).toBe(0)
		await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS)
		expect(rates().down.value).toBe(0)
		expect(rates().downTotal.value).toBe(20)

		host.unmount()
		const reads = bridge.names().filter(name => name === 'connection_traffic').length
		await vi.advanceTimersByTimeAsync(TRAFFIC_POLL_MS * 3)
		expect(bridge.names().filter(name => name === 'connection_traffic')).toHaveLength(reads)
		expect(bridge.calls.filter(call => call.cmd === 'set_connection_watch').at(-1)?.args).toMatchObject({ on: false })
	})
})
