import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { tell } from '@/app/notices'
import { testChain, testLatencies } from '@/app/probe'
import type { ProfileNode } from '@/domain/subscription/normalize'
import { useLogsStore } from './logs'
import { useNodesStore } from './nodes'
import { useProbeStore } from './probe'
import { useSubscriptionsStore } from './subscriptions'
import { installFakeBridge, type FakeBridge } from './testing/fakeBridge'

// What the page tells the user, per test.
vi.mock('@/app/notices', async importOriginal => ({ ...await importOriginal<typeof import('@/app/notices')>(), tell: vi.fn() }))

const TAGS = ['A', 'B', 'C', 'D']

function node(id: string, agentOnline = true): ProfileNode {
	return {
		id, name: `Node ${id}`, region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline,
		appliedConfigVersion: 0, latestConfigVersion: 0,
	}
}

function loadProfile(online = TAGS): void {
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: JSON.stringify({
		outbounds: TAGS.map((tag, i) => ({ type: 'shadowsocks', tag, server: '127.0.0.1', server_port: 1000 + i })),
	}) })
	useNodesStore().setNodes(TAGS.map(tag => node(tag, online.includes(tag))))
}

async function waitFor(condition: () => boolean): Promise<void> {
	for (let i = 0; i < 500 && !condition(); i++) {
		await new Promise(resolve => setTimeout(resolve, 0))
	}
	expect(condition()).toBe(true)
}

// A probe_delay handler whose answers the test releases one by one.
function heldDelays(bridge: FakeBridge) {
	const pending = new Map<string, { resolve: (value: unknown) => void, reject: (error: unknown) => void }>()
	bridge.handlers.set('probe_delay', args => new Promise((resolve, reject) => {
		pending.set(String(args.tag), { resolve, reject })
	}))
	return {
		pending,
		answer(tag: string, delay: number) {
			pending.get(tag)?.resolve({ delay, coldDelay: delay * 2, warmed: true })
			pending.delete(tag)
		},
		refuse(tag: string, error: string) {
			pending.get(tag)?.reject(error)
			pending.delete(tag)
		},
	}
}

function probeBridge(extra: Parameters<typeof installFakeBridge>[0] = {}): FakeBridge {
	return installFakeBridge({ begin_probe: () => 'session-1', end_probe: () => null, ...extra })
}

describe('latency test', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('measures every online node, keeps failures per node and ends its session', async () => {
		const bridge = probeBridge({
			probe_delay: args => args.tag === 'B'
				? Promise.reject('native.probeTimedOut')
				: { delay: args.tag === 'A' ? 40 : 250, coldDelay: 90, warmed: args.tag === 'A' },
		})
		loadProfile(['A', 'B', 'C'])
		const nodes = useNodesStore()
		nodes.$patch({ latencies: new Map([['B', 33]]) })
		const probe = useProbeStore()
		await testLatencies()

		const begin = bridge.calls.find(call => call.cmd === 'begin_probe')
		expect(begin?.args.tags).toEqual(['A', 'B', 'C'])
		expect(JSON.parse(String(begin?.args.config)).outbounds.map((o: { tag: string }) => o.tag)).toContain('A')
		expect(Object.fromEntries(nodes.latencies)).toEqual({ A: 40, C: 250 })
		expect(Object.fromEntries(nodes.warmedLatencies)).toEqual({ A: true, C: false })
		expect(Object.fromEntries(probe.probeStates)).toEqual({ A: 'success', B: 'failed', C: 'success' })
		expect(probe.probeErrors.get('B')).toBe('native.probeTimedOut')
		expect([probe.latencyTone('B'), probe.latencyLabel('B')]).toEqual(['bad', 'nodes.timedOut'])
		expect(probe.latencyLabel('D')).toBe('nodes.offline')
		expect(probe.probeSummary).toMatchObject({ key: 'nodes.testSummary', values: { count: 2, total: 3 } })
		expect(useLogsStore().activityLogs.at(-1)).toContain('log.nodeTest')
		expect(bridge.calls.filter(call => call.cmd === 'end_probe').map(call => call.args)).toEqual([{ session: 'session-1' }])
		expect(probe.testing).toBe(false)
	})

	it('a filtered test merges its states into the others and keeps their results', async () => {
		probeBridge({ probe_delay: () => ({ delay: 70, coldDelay: 70, warmed: true }) })
		loadProfile()
		const probe = useProbeStore()
		await testLatencies()
		useProbeStore().$patch({ probeErrors: new Map() })
		const bridge = probeBridge({ probe_delay: () => Promise.reject('native.probeFailed') })
		await testLatencies(['C'])
		expect(bridge.calls.find(call => call.cmd === 'begin_probe')?.args.tags).toEqual(['C'])
		expect(Object.fromEntries(probe.probeStates)).toEqual({ A: 'success', B: 'success', C: 'failed', D: 'success' })
		expect(Object.fromEntries(useNodesStore().latencies)).toEqual({ A: 70, B: 70, D: 70 })
	})

	it('runs no more workers than the concurrency allows', async () => {
		const bridge = probeBridge()
		const delays = heldDelays(bridge)
		loadProfile()
		const probe = useProbeStore()
		probe.$patch({ probeConcurrency: 2 })
		const running = testLatencies()
		await waitFor(() => delays.pending.size === 2)
		expect([...delays.pending.keys()]).toEqual(['A', 'B'])
		expect(Object.fromEntries(probe.probeStates)).toEqual({ A: 'testing', B: 'testing', C: 'queued', D: 'queued' })
		delays.answer('A', 10)
		await waitFor(() => delays.pending.has('C'))
		expect(probe.probeProgress).toBe(1)
		delays.answer('B', 10)
		delays.answer('C', 10)
		await waitFor(() => delays.pending.has('D'))
		delays.answer('D', 10)
		await running
		expect(probe.probeProgress).toBe(4)
	})

	it('pressing the test again stops it: finished results stay, late ones are dropped', async () => {
		const bridge = probeBridge()
		const delays = heldDelays(bridge)
		loadProfile(['A', 'B'])
		const probe = useProbeStore()
		const running = testLatencies()
		await waitFor(() => delays.pending.size === 2)
		delays.answer('A', 55)
		await waitFor(() => probe.probeProgress === 1)
		await testLatencies()
		expect(probe.probeSummary).toBe('nodes.stoppingTest')
		expect(probe.probeCancelling).toBe(true)
		expect(bridge.calls.some(call => call.cmd === 'end_probe')).toBe(true)
		delays.answer('B', 99)
		await running
		expect(Object.fromEntries(useNodesStore().latencies)).toEqual({ A: 55 })
		expect(Object.fromEntries(probe.probeStates)).toEqual({ A: 'success' })
		expect(probe.probeSummary).toBe('')
		expect([probe.testing, probe.probeCancelling]).toEqual([false, false])
	})

	it('two presses at once begin one test', async () => {
		const bridge = probeBridge({ probe_delay: () => ({ delay: 5, coldDelay: 5, warmed: true }) })
		loadProfile()
		const probe = useProbeStore()
		await Promise.all([testLatencies(), testLatencies()])
		expect(bridge.names().filter(name => name === 'begin_probe')).toHaveLength(1)
		expect(probe.probeSummary).toMatchObject({ key: 'nodes.testSummary' })
	})

	it('a refused session fails the whole test and leaves no node queued', async () => {
		const bridge = probeBridge({ begin_probe: () => Promise.reject('native.probeNodeCount') })
		loadProfile()
		const probe = useProbeStore()
		await testLatencies()
		expect(probe.probeSummary).toEqual({ key: 'nodes.testFailed', values: { error: 'native.probeNodeCount' } })
		expect(probe.probeStates.size).toBe(0)
		expect(bridge.names()).not.toContain('probe_delay')
		expect(bridge.names()).not.toContain('end_probe')
	})

	it.each([
		['no online node', (): void => loadProfile([]), 'probeSummary', 'nodes.nothingToTest'],
		['a speed test running', (): void => {
			loadProfile()
			useProbeStore().$patch({ speedTesting: true })
		}, 'message', 'nodes.testBusy'],
		['no profile', (): void => undefined, 'message', 'nodes.testNeedsDesktop'],
	] as const)('with %s nothing is begun', async (_, arrange, where, text) => {
		const bridge = probeBridge()
		arrange()
		await testLatencies()
		const shown = where === 'message' ? vi.mocked(tell).mock.calls.at(-1)?.[0] : useProbeStore().probeSummary
		expect(shown).toBe(text)
		expect(bridge.names()).not.toContain('begin_probe')
	})
})

describe('latency order', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('does not move while a test runs, and takes the new figures when it ends', async () => {
		const bridge = probeBridge()
		const delays = heldDelays(bridge)
		loadProfile(['A', 'B'])
		const nodes = useNodesStore()
		nodes.$patch({ nodeSort: 'latency' })
		nodes.$patch({ latencies: new Map([['A', 300], ['B', 100]]) })
		const probe = useProbeStore()
		expect(probe.sortedNodes.map(n => n.id)).toEqual(['B', 'A', 'C', 'D'])
		const running = testLatencies()
		await waitFor(() => delays.pending.size === 2)
		delays.answer('A', 5)
		await waitFor(() => probe.probeProgress === 1)
		expect(probe.sortedNodes.map(n => n.id)).toEqual(['B', 'A', 'C', 'D'])
		delays.answer('B', 500)
		await running
		expect(probe.sortedNodes.map(n => n.id)).toEqual(['A', 'B', 'C', 'D'])
	})
})

describe('chain test', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('probes the exit node with every hop behind the one before it', async () => {
		const bridge = probeBridge({ probe_delay: () => ({ delay: 180, coldDelay: 200, warmed: true }) })
		loadProfile()
		await testChain(['A', 'B', 'C'])
		const begin = bridge.calls.find(call => call.cmd === 'begin_probe')
		expect(begin?.args.tags).toEqual(['C'])
		const detours = JSON.parse(String(begin?.args.config)).outbounds.map((o: { tag: string, detour?: string }) => [o.tag, o.detour])
		expect(detours.slice(0, 4)).toEqual([['A', undefined], ['B', 'A'], ['C', 'B'], ['D', undefined]])
		const probe = useProbeStore()
		expect([probe.chainDelay, probe.chainError, probe.chainTesting]).toEqual([180, '', false])
		expect(bridge.names()).toContain('end_probe')
	})

	it('a node without an outbound fails before any session', async () => {
		const bridge = probeBridge()
		loadProfile()
		await testChain(['A', 'gone'])
		expect(useProbeStore().chainError).toBe('native.probeNodeNotFound')
		expect(bridge.names()).not.toContain('begin_probe')
	})
})

describe('speed test', () => {
	beforeEach(() => setActivePinia(createPinia()))

	const down = { mbps: 42, peakMbps: 50, bytes: 1000, millis: 200 }

	it.each([
		['a failed upload keeps the download result and shows no error', {
			probe_speed: () => down, probe_speed_up: () => Promise.reject('native.probeFailed'),
		}, down, ''],
		['a failed download shows the error and no result', {
			probe_speed: () => Promise.reject('native.speedTestFailed'), probe_speed_up: () => down,
		}, null, 'native.speedTestFailed'],
	])('%s', async (_, handlers, result, error) => {
		const bridge = probeBridge({ probe_delay: () => ({ delay: 20, coldDelay: 30, warmed: true }), ...handlers })
		loadProfile()
		useNodesStore().$patch({ selectedNode: 'B' })
		const probe = useProbeStore()
		await probe.testSpeed()
		expect(bridge.calls.find(call => call.cmd === 'begin_probe')?.args.tags).toEqual(['B'])
		expect([probe.speedResult, probe.speedUpResult, probe.speedError, probe.speedPing]).toEqual([result, null, error, 20])
		expect(probe.speedTesting).toBe(false)
		expect(bridge.names()).toContain('end_probe')
	})

	it('a latency test during a speed test is refused as busy', async () => {
		probeBridge()
		loadProfile()
		const probe = useProbeStore()
		probe.$patch({ speedTesting: true })
		await probe.testSpeed()
		await testLatencies()
		expect(tell).toHaveBeenLastCalledWith('nodes.testBusy')
	})
})
