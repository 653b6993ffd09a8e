import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { runQuality } from '@/app/quality'
import type { ProfileNode } from '@/domain/subscription/normalize'
import { useConnectionStateStore } from './connectionState'
import { useNodesStore } from './nodes'
import { useProbeStore } from './probe'
import { useQualityStore } from './quality'
import { useSubscriptionsStore } from './subscriptions'
import { installFakeBridge } from './testing/fakeBridge'

function node(id: string): ProfileNode {
	return {
		id, name: `Node ${id}`, region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true,
		appliedConfigVersion: 0, latestConfigVersion: 0,
	}
}

function loadProfile(): void {
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: JSON.stringify({
		outbounds: ['A', 'B'].map((tag, i) => ({ type: 'shadowsocks', tag, server: '127.0.0.1', server_port: 1000 + i })),
	}) })
	const nodes = useNodesStore()
	nodes.setNodes([node('A'), node('B')])
	nodes.$patch({ selectedNode: 'A' })
}

describe('quality runs', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('takes three samples, keeps the first failure, ends its session and keeps ten runs of history until the profile changes', async () => {
		let delays = 0
		const bridge = installFakeBridge({
			begin_probe: () => 'q1',
			end_probe: () => null,
			probe_delay: () => ++delays % 3 === 2 ? Promise.reject('native.probeTimedOut') : { delay: 100, coldDelay: 100, warmed: true },
		})
		loadProfile()
		await nextTick()
		const quality = useQualityStore()
		for (let i = 0; i < 12; i++) {
			await runQuality(['A'], 'connection')
		}
		const result = quality.connectionResults.get('A')
		expect(result?.samples).toEqual([100, null, 100])
		expect(result?.error).toBe('native.probeTimedOut')
		expect(quality.history.get('A')).toHaveLength(10)
		expect(bridge.calls.filter(call => call.cmd === 'end_probe')).toHaveLength(12)
		expect(useProbeStore().qualityTesting).toBe(false)

		useSubscriptionsStore().$patch({ rawProfile: JSON.stringify({ outbounds: [] }) })
		await nextTick()
		expect(quality.history.size).toBe(0)
		expect(quality.connectionResults.size).toBe(0)
	})

	it('checks services in batches of four and drops a batch answered as cancelled', async () => {
		const batches: string[][] = []
		installFakeBridge({
			begin_probe: () => 'q1',
			end_probe: () => null,
			probe_unlock: args => {
				const services = args.services as string[]
				batches.push(services)
				return {
					nodeId: 'A',
					cancelled: batches.length === 3,
					items: services.map(serviceId => ({ serviceId, status: 'available', region: 'DE' })),
				}
			},
		})
		loadProfile()
		const quality = useQualityStore()
		await quality.run(['A'], 'services', ['chatgpt', 'claude', 'gemini', 'copilot', 'perplexity', 'metaai', 'netflix', 'disney', 'youtube'])
		expect(batches.map(batch => batch.length)).toEqual([4, 4, 1])
		expect(quality.servicesResults.get('A')?.items.map(item => item.serviceId)).toHaveLength(8)
		expect(quality.running).toBe(false)
	})

	it('refuses to run while the connection is busy and without online nodes', async () => {
		const bridge = installFakeBridge({ begin_probe: () => 'q1', end_probe: () => null })
		loadProfile()
		const quality = useQualityStore()
		useConnectionStateStore().$patch({ busy: true })
		await quality.run(['A'], 'connection')
		useConnectionStateStore().$patch({ busy: false })
		await quality.run(['nobody'], 'services', ['chatgpt'])
		expect(bridge.names()).not.toContain('begin_probe')
		expect(quality.servicesError).toBe('nodes.nothingToTest')
	})

	it('keeps an exit answer only for the request it was asked with', async () => {
		installFakeBridge({ get_exit_info: () => ({ ip: '203.0.113.5', country: 'DE', viaProxy: true, checkedAt: 'x', source: 'S' }) })
		loadProfile()
		const quality = useQualityStore()
		await quality.lookUpExit()
		expect(quality.exitInfo).toBeNull()
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		await nextTick()
		await quality.lookUpExit()
		expect(quality.exitInfo?.ip).toBe('203.0.113.5')
		useNodesStore().$patch({ selectedNode: 'B' })
		await nextTick()
		expect(quality.exitInfo).toBeNull()
	})
})
