import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge, snapshot } from '@/stores/testing/fakeBridge'
import { toggle } from './connect'
import { selectNode, setRuleToggle } from './switching'
import { handleTrayAction } from './tray'

const PROFILE = JSON.stringify({
	outbounds: [
		{ type: 'shadowsocks', tag: 'A', server: '127.0.0.1', server_port: 1 },
		{ type: 'shadowsocks', tag: 'B', server: '127.0.0.1', server_port: 2 },
	],
})

function loadProfile(): void {
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: PROFILE })
	const nodes = useNodesStore()
	nodes.setNodes([
		{ id: 'A', name: 'A', region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 },
		{ id: 'B', name: 'B', region: '', host: '127.0.0.1', port: 2, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 },
	])
	nodes.$patch({ selectedNode: 'A' })
}

describe('connect and disconnect', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		notifier.dismissNotice()
	})
	afterEach(() => confirmations.cancel())

	it('saves the built profile, checks the port, then connects in the chosen mode', async () => {
		const bridge = installFakeBridge()
		loadProfile()
		const connection = useConnectionStateStore()
		await toggle()
		expect(bridge.names().slice(0, 3)).toEqual(['save_profile', 'inspect_proxy_port', 'connect'])
		// The connect names the profile it saved, built from what the page shows.
		expect(bridge.calls.find(call => call.cmd === 'connect')?.args).toEqual({ mode: 'system', profile: 1 })
		expect(bridge.calls[0].args.origin).toMatchObject({ node: 'A' })
		const saved = JSON.parse(String(bridge.calls[0].args.config))
		expect(saved.inbounds).toEqual([{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 2080 }])
		expect(connection.phase).toBe('CONNECTED')
		expect(connection.message).toBe('status.ready')
		expect(connection.busy).toBe(false)
		expect(connection.connectionAction).toBeNull()
	})

	it('does not connect when the user keeps the port for its other program', async () => {
		const bridge = installFakeBridge({
			inspect_proxy_port: () => ({ port: 2080, token: 't', listeners: [{ pid: 42, name: 'other' }] }),
		})
		loadProfile()
		const running = toggle()
		await waitFor(() => confirmations.current.value !== null)
		expect(confirmations.current.value?.details).toEqual(['other · PID 42'])
		confirmations.settle(confirmations.current.value!.id, false)
		await running
		expect(bridge.names()).not.toContain('connect')
		expect(bridge.names()).not.toContain('release_proxy_port')
		expect(useConnectionStateStore().phase).toBe('IDLE')
	})

	it('releases the port when the user agrees and connects', async () => {
		const bridge = installFakeBridge({
			inspect_proxy_port: () => ({ port: 2080, token: 'tok', listeners: [] }),
			release_proxy_port: () => null,
		})
		loadProfile()
		const running = toggle()
		await waitFor(() => confirmations.current.value !== null)
		confirmations.settle(confirmations.current.value!.id, true)
		await running
		expect(bridge.calls.find(call => call.cmd === 'release_proxy_port')?.args).toEqual({ token: 'tok' })
		expect(bridge.names()).toContain('connect')
	})

	it('cancels a running connect when pressed again, without a failure notice', async () => {
		// The native connect ends with "connectCancelled" once disconnect runs.
		let abortConnect: (reason: string) => void = () => undefined
		const bridge = installFakeBridge({
			connect: () => new Promise((_, reject) => {
				abortConnect = reject
			}),
			disconnect: () => {
				abortConnect('native.connectCancelled')
				return snapshot('IDLE', 'status.disconnected')
			},
			connection_state: () => snapshot('IDLE', 'status.disconnected'),
		})
		loadProfile()
		const running = toggle()
		await waitFor(() => bridge.names().includes('connect'))
		await toggle()
		await running
		expect(bridge.names().filter(name => name === 'disconnect')).toHaveLength(1)
		expect(notifier.current.value).toBeNull()
		expect(useConnectionStateStore().connectionAction).toBeNull()
		expect(useConnectionStateStore().busy).toBe(false)
	})

	it.each([
		['the cancel itself', 'native.connectCancelled'],
		['the cancel under the kill switch', '{"key":"native.tunGuardBlocking","values":{"error":"native.connectCancelled"}}'],
	])('a connect cancelled elsewhere (%s) shows no failure notice', async (_name, answer) => {
		installFakeBridge({
			connect: () => Promise.reject(answer),
			connection_state: () => snapshot('FAILED', answer),
		})
		loadProfile()
		await toggle()
		expect(useConnectionStateStore().phase).toBe('FAILED')
		expect(notifier.current.value).toBeNull()
	})

	it('shows a failed connect once and keeps its message', async () => {
		installFakeBridge({
			connect: () => Promise.reject('native.coreListenTimeout'),
			connection_state: () => snapshot('FAILED', 'native.coreListenTimeout'),
		})
		loadProfile()
		await toggle()
		expect(useConnectionStateStore().phase).toBe('FAILED')
		expect(useConnectionStateStore().message).toBe('native.coreListenTimeout')
		expect(notifier.current.value?.kind).toBe('error')
	})

	it('switches a node live through the selector path while connected', async () => {
		const bridge = installFakeBridge({ select_node: () => null, mirror_profile: () => null })
		loadProfile()
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		await selectNode('B')
		expect(bridge.calls.filter(call => call.cmd === 'select_node').map(call => call.args)).toEqual([{ tag: 'B', selector: 'select' }])
		expect(bridge.names()).not.toContain('disconnect')
		expect(useNodesStore().selectedNode).toBe('B')
	})

	it('a tray "tun" action while in TUN mode switches to manual', async () => {
		const bridge = installFakeBridge({ tun_service_status: () => ({ ready: true, running: true, outdated: false, message: '' }) })
		loadProfile()
		useConnectionStateStore().$patch({ connectionMode: 'tun' })
		await handleTrayAction('tun')
		expect(useConnectionStateStore().connectionMode).toBe('manual')
		expect(bridge.calls.find(call => call.cmd === 'set_connection_mode')?.args).toEqual({ mode: 'manual' })
	})

	it('saves nothing when a rule toggle changes while disconnected', async () => {
		const bridge = installFakeBridge()
		loadProfile()
		await setRuleToggle('adBlock', true)
		expect(bridge.calls).toEqual([])
		expect(useConnectionChoicesStore().adBlock).toBe(true)
	})
})

async function waitFor(condition: () => boolean): Promise<void> {
	for (let i = 0; i < 200 && !condition(); i++) {
		await new Promise(resolve => setTimeout(resolve, 0))
	}
	expect(condition()).toBe(true)
}
