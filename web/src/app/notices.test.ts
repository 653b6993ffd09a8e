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
import { tell, watchConnectionNotices } from './notices'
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

	// A connect says what it goes through; the exit check then finds that
	// nothing comes back through that node.
	it('replaces "Connected through" with the node\'s silence once the exit check finds it', async () => {
		installFakeBridge()
		const nodes = useNodesStore()
		nodes.setNodes([{ id: 'HK 01', name: 'HK 01', region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 }])
		nodes.$patch({ selectedNode: 'HK 01' })
		scope.run(() => watchConnectionNotices())
		useConnectionChoicesStore().markStarted()
		const connection = useConnectionStateStore()
		connection.applySnapshot({ ...snapshot('CONNECTED'), message: 'status.ready' })
		await nextTick()
		expect(notifier.current.value?.body).toBe('Connected through HK 01')
		connection.applySnapshot({ ...snapshot('CONNECTED'), message: 'status.ready', nodeUnanswered: true })
		await nextTick()
		expect(notifier.current.value?.body).toMatch(/^HK 01 is not answering/)
		expect(notifier.current.value?.kind).toBe('error')
	})

	it('logs nothing for the state a page finds when it loads', async () => {
		installFakeBridge()
		await connectedPage()
		expect(useLogsStore().rows).toEqual([])
	})

	// Every open page is told each change of the connection; what the
	// connection says (a disconnect, a restart scheduled) the native side logs
	// once, and a page writing it too would log it once more per page.
	it('leaves the connection\'s own status lines to the native log, however many pages show them', async () => {
		installFakeBridge()
		const attempt = JSON.stringify({ key: 'recovery.coreScheduled', values: { attempt: 1, error: 'exit status 1', seconds: 1 } })
		const pages = [createPinia(), createPinia()]
		for (const page of pages) {
			setActivePinia(page)
			await connectedPage()
		}
		const told = [
			{ phase: 'RECONNECTING' as const, message: attempt, logs: [formatLogLine(attempt)] },
			{ phase: 'CONNECTED' as const, message: '', logs: [formatLogLine(attempt)] },
			{ phase: 'IDLE' as const, message: 'status.disconnected', logs: [formatLogLine(attempt), formatLogLine('log.disconnectedManually')] },
		]
		for (const state of told) {
			for (const page of pages) {
				setActivePinia(page)
				useConnectionStateStore().applySnapshot(state)
			}
			await nextTick()
		}
		for (const page of pages) {
			setActivePinia(page)
			expect(useLogsStore().activityLogs).toEqual([])
			expect(useLogsStore().rows.map(row => row.message)).toEqual([
				'Core exited. Recovery attempt 1 starts in 1s: exit status 1',
				'Disconnected',
			])
		}
		// What a page says itself is that page's to log.
		tell('settings.networkSaved')
		await nextTick()
		expect(useLogsStore().activityLogs.map(line => line.slice(21))).toEqual([activityLine('settings.networkSaved').slice(21)])
		setActivePinia(pages[0] as ReturnType<typeof createPinia>)
		expect(useLogsStore().activityLogs).toEqual([])
	})
})
