import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'

import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { useProbeStore } from '@/stores/probe'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { AUTO_POLL_MS, followAutomaticGroup } from './probe'

const TAGS = ['A', 'B', 'C', 'D']

function loadProfile(): void {
	useSubscriptionsStore().$patch({
		profileKind: 'external',
		rawProfile: JSON.stringify({
			outbounds: TAGS.map((tag, i) => ({ type: 'shadowsocks', tag, server: '127.0.0.1', server_port: 1000 + i })),
		}),
	})
	useNodesStore().setNodes(TAGS.map(id => ({
		id, name: `Node ${id}`, region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true,
		appliedConfigVersion: 0, latestConfigVersion: 0,
	})))
}

describe('the automatic group while connected', () => {
	let scope = effectScope()
	beforeEach(() => {
		setActivePinia(createPinia())
		scope = effectScope()
	})
	afterEach(() => {
		scope.stop()
		vi.useRealTimers()
	})

	it('polls every 5 seconds and fills the delays of untested nodes', async () => {
		vi.useFakeTimers()
		let delays: Record<string, number> = { A: 80, B: 120 }
		const bridge = installFakeBridge({ get_auto_selection: () => ({ tag: 'A', delay: 80, delays }) })
		loadProfile()
		scope.run(() => followAutomaticGroup())
		const probe = useProbeStore()
		probe.$patch({ probeStates: new Map([['B', 'success']]) })
		const nodes = useNodesStore()
		nodes.$patch({ latencies: new Map([['B', 300]]) })
		nodes.$patch({ selectedNode: AUTOMATIC_NODE_ID })
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		await vi.waitFor(() => expect(nodes.automaticSelection?.tag).toBe('A'))
		expect(Object.fromEntries(nodes.latencies)).toEqual({ A: 80, B: 300 })
		expect(probe.latencyLabel(AUTOMATIC_NODE_ID)).toBe('80 ms')

		delays = { A: 90, C: 60 }
		await vi.advanceTimersByTimeAsync(AUTO_POLL_MS)
		expect(Object.fromEntries(nodes.latencies)).toEqual({ A: 90, B: 300, C: 60 })
		expect(bridge.names().filter(name => name === 'get_auto_selection')).toHaveLength(2)

		useConnectionStateStore().$patch({ phase: 'IDLE' })
		await vi.advanceTimersByTimeAsync(AUTO_POLL_MS * 3)
		expect(bridge.names().filter(name => name === 'get_auto_selection')).toHaveLength(2)
		expect(nodes.automaticSelection).toBeNull()
	})

	it('stops reading with the page', async () => {
		vi.useFakeTimers()
		const bridge = installFakeBridge({ get_auto_selection: () => ({ tag: 'A', delay: 80 }) })
		loadProfile()
		scope.run(() => followAutomaticGroup())
		useNodesStore().$patch({ selectedNode: AUTOMATIC_NODE_ID })
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		await vi.waitFor(() => expect(useNodesStore().automaticSelection?.tag).toBe('A'))
		scope.stop()
		await vi.advanceTimersByTimeAsync(AUTO_POLL_MS * 3)
		expect(bridge.names().filter(name => name === 'get_auto_selection')).toHaveLength(1)
	})
})
