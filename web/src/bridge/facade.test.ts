import { describe, expect, it, vi } from 'vitest'

import { createBridgeAccessor, createFacade, type MainWindowCommand } from './facade'
import type { BridgeImpl } from './types'

function recordingImpl() {
	const handlers = new Map<string, (payload: unknown) => void>()
	const impl = {
		kind: 'test',
		invoke: vi.fn(async () => undefined),
		listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
			handlers.set(event, handler)
			return () => handlers.delete(event)
		}),
	}
	return { impl: impl as unknown as BridgeImpl & typeof impl, handlers }
}

const callbacks = { appPolicies: () => ({}), logLine: (text: string) => text }

describe('createFacade', () => {
	it('names only commands the native table lets the main window call', () => {
		const named: MainWindowCommand[] = ['connect', 'connection_traffic', 'plugin:log|log']
		// @ts-expect-error: a name the native table lacks
		const missing: MainWindowCommand = 'no_such_command'
		// @ts-expect-error: in the table, but refused to every window
		const refused: MainWindowCommand = 'detect_other_proxies'
		// @ts-expect-error: only the speed window may call it
		const speedOnly: MainWindowCommand = 'plugin:window|set_always_on_top'
		expect([...named, missing, refused, speedOnly]).toHaveLength(6)
	})

	it('sends each command with its argument object, optional ones left out', async () => {
		const { impl } = recordingImpl()
		const facade = createFacade(impl)
		await facade.connection.state()
		await facade.connection.setMode('tun')
		await facade.connection.setMode('tun', '{}')
		await facade.connection.selectNode('hk-1')
		await facade.connection.selectNode('hk-1', 'auto')
		await facade.lan.respondIncoming('t1', true, null)
		await facade.subscription.fetchProvider('u', {}, 60, false, 'yaml', 'domain', 1024)
		expect(impl.invoke.mock.calls).toEqual([
			['connection_state', undefined],
			['set_connection_mode', { mode: 'tun' }],
			['set_connection_mode', { mode: 'tun', config: '{}' }],
			['select_node', { tag: 'hk-1' }],
			['select_node', { tag: 'hk-1', selector: 'auto' }],
			['lan_respond_incoming', { task: 't1', accept: true, dir: null }],
			['fetch_provider', { url: 'u', headers: {}, maxAge: 60, force: false, format: 'yaml', behavior: 'domain', sizeLimit: 1024 }],
		])
	})

	it('passes only the stage to connection progress handlers', async () => {
		const { impl, handlers } = recordingImpl()
		const stages: string[] = []
		const unlisten = await createFacade(impl).connection.onProgress(stage => stages.push(stage))
		handlers.get('connection://progress')?.({ stage: 'startup.preparing', elapsedMs: 12 })
		expect(stages).toEqual(['startup.preparing'])
		unlisten()
		expect(handlers.has('connection://progress')).toBe(false)
	})

	it('throttles the probe and LAN progress events', async () => {
		vi.useFakeTimers()
		try {
			const { impl, handlers } = recordingImpl()
			const facade = createFacade(impl)
			const speeds: number[] = []
			const progress: number[] = []
			await facade.probe.onSpeedProgress(p => speeds.push(p.mbps))
			await facade.lan.onProgress(p => progress.push(p.bytesDone))
			for (const value of [1, 2, 3]) {
				handlers.get('probe://speed')?.({ mbps: value, bytes: 0 })
				handlers.get('lan://progress')?.({ taskId: 't', bytesDone: value, bytesTotal: 9, speedBps: 0, etaSecs: 0 })
			}
			vi.advanceTimersByTime(100)
			expect(speeds).toEqual([1, 3])
			expect(progress).toEqual([1])
			vi.advanceTimersByTime(100)
			expect(progress).toEqual([1, 3])
		} finally {
			vi.useRealTimers()
		}
	})
})

describe('createBridgeAccessor', () => {
	it('shares one build between concurrent first calls', async () => {
		const { impl } = recordingImpl()
		const preview = vi.fn(async () => impl)
		const accessor = createBridgeAccessor(callbacks, { native: false, preview })
		const [first, second] = await Promise.all([accessor.bridge(), accessor.bridge()])
		expect(first).toBe(second)
		expect(await accessor.bridge()).toBe(first)
		expect(preview).toHaveBeenCalledOnce()
		expect(preview).toHaveBeenCalledWith(callbacks)
	})

	it('forgets a failed build so that the next call retries', async () => {
		const { impl } = recordingImpl()
		const desktop = vi.fn<() => Promise<BridgeImpl>>()
			.mockRejectedValueOnce(new Error('chunk failed'))
			.mockResolvedValueOnce(impl)
		const preview = vi.fn()
		const accessor = createBridgeAccessor(callbacks, { native: true, desktop, preview })
		const failing = [accessor.bridge(), accessor.bridge()]
		await expect(failing[0]).rejects.toThrow('chunk failed')
		await expect(failing[1]).rejects.toThrow('chunk failed')
		const facade = await accessor.bridge()
		await facade.log.read()
		expect(impl.invoke).toHaveBeenCalledWith('read_logs', undefined)
		expect(desktop).toHaveBeenCalledTimes(2)
		expect(preview).not.toHaveBeenCalled()
	})

	it('builds the preview bridge in a plain browser by default', async () => {
		const accessor = createBridgeAccessor(callbacks)
		const facade = await accessor.bridge()
		await expect(facade.connection.connect('system')).resolves.toMatchObject({ phase: 'FAILED' })
	})
})
