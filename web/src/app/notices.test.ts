import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick } from 'vue'

import { notifier } from '@/services/notifier'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { activityLine, formatLogLine } from '@/domain/logs/activityLine'
import { installFakeBridge, snapshot } from '@/stores/testing/fakeBridge'
import { watchConnectionNotices } from './notices'
import { setConnectionMode, setRouteMode } from './switching'

describe('connection notices', () => {
	let scope = effectScope()
	beforeEach(() => {
		// The activity lines outlive the page in its storage: each test starts with none.
		sessionStorage.clear()
		localStorage.clear()
		setActivePinia(createPinia())
		notifier.dismissNotice()
		scope = effectScope()
	})
	afterEach(() => scope.stop())

	// A page that loads while the client is connected.
	async function connectedPage(): Promise<void> {
		scope.run(() => watchConnectionNotices())
		useConnectionStateStore().applySnapshot(snapshot('CONNECTED'))
		await nextTick()
		useConnectionChoicesStore().markStarted()
		await nextTick()
	}

	it.each([
		['the routing', () => setRouteMode('global'), 'Routing: Global'],
		['the proxy handling', () => setConnectionMode('system'), 'Proxy handling: System proxy'],
	])('a change of %s that reconnects says what changed, not the reconnect\'s "Ready"', async (_name, change, said) => {
		installFakeBridge({
			disconnect: () => snapshot('IDLE', 'status.disconnected'),
			connection_state: () => snapshot('CONNECTED'),
		})
		const subscriptions = useSubscriptionsStore()
		subscriptions.$patch({ profileKind: 'external' })
		subscriptions.$patch({ rawProfile: JSON.stringify({ outbounds: [{ type: 'shadowsocks', tag: 'A', server: '127.0.0.1', server_port: 1 }] }) })
		const nodes = useNodesStore()
		nodes.setNodes([{ id: 'A', name: 'A', region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 }])
		nodes.$patch({ selectedNode: 'A' })
		useConnectionStateStore().$patch({ connectionMode: 'manual' })
		await connectedPage()
		await change()
		await nextTick()
		expect(notifier.current.value?.body).toBe(said)
		expect(useLogsStore().rows.map(row => row.message)).toContain(said)
	})

	it('logs nothing for the state a page finds when it loads', async () => {
		installFakeBridge()
		await connectedPage()
		expect(useLogsStore().rows).toEqual([])
		useConnectionStateStore().applySnapshot(snapshot('IDLE', 'status.disconnected'))
		await nextTick()
		expect(useLogsStore().rows.map(row => row.message)).toEqual(['Disconnected'])
	})

	it('logs a status line the native side logged itself once, whichever page shows it', async () => {
		installFakeBridge()
		await connectedPage()
		const attempt = (n: number) => JSON.stringify({ key: 'recovery.coreScheduled', values: { attempt: n, error: 'exit status 1', seconds: n } })
		const logs = [formatLogLine('log.coreStarted'), formatLogLine(attempt(1))]
		useConnectionStateStore().applySnapshot({ phase: 'RECONNECTING', message: attempt(1), logs })
		await nextTick()
		// A status line the native side did not log is the page's to log.
		useConnectionStateStore().applySnapshot({ phase: 'RECONNECTING', message: attempt(2), logs })
		await nextTick()
		expect(useLogsStore().rows.map(row => row.message)).toEqual([
			'Started {path}',
			'Core exited. Recovery attempt 1 starts in 1s: exit status 1',
			'Core exited. Recovery attempt 2 starts in 2s: exit status 1',
		])
		expect(useLogsStore().activityLogs.map(line => line.slice(21))).toEqual([activityLine(attempt(2)).slice(21)])
	})
})
