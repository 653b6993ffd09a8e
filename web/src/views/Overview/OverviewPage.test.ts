import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeAll, beforeEach, describe, expect, it } from 'vitest'

import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'
import OverviewPage from './OverviewPage.vue'

function withNode(): void {
	useSubscriptionsStore().$patch({ rawProfile: '{}' })
	useSubscriptionsStore().$patch({ profileKind: 'external' })
	const nodes = useNodesStore()
	nodes.setNodes([{ id: 'HK-01', name: 'HK-01', region: 'nodes.customRegion', host: 'h', port: 1, protocol: 'trojan', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 }])
	nodes.$patch({ selectedNode: 'HK-01' })
}

// The mounted cards reach the bridge, which in a test is the preview bridge,
// loaded on first use: loaded up front it cannot still be loading when the
// file's environment is torn down.
beforeAll(async () => {
	await import('@/bridge/preview')
})

describe('Overview page', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('without a subscription asks for one and cannot connect', () => {
		const page = mount(OverviewPage)
		expect(page.get('#connection-title').text()).toBe('Not connected')
		expect(page.get('#connection-hint').text()).toBe('Add a subscription first')
		expect(page.get('#connect-toggle').attributes('disabled')).toBeDefined()
		expect(page.get('#current-node').text()).toBe('No node selected')
	})

	it('with a node ready offers to connect and shows its region badge', () => {
		withNode()
		const page = mount(OverviewPage)
		expect(page.get('#connect-toggle').attributes('disabled')).toBeUndefined()
		expect(page.get('#connect-toggle').text()).toBe('Connect')
		expect(page.get('.node-card__chip').text()).toBe('HK')
	})

	it('while a connect runs the toggle cancels and shows the start-up stage', async () => {
		withNode()
		const connection = useConnectionStateStore()
		const page = mount(OverviewPage)
		connection.$patch({ busy: true })
		connection.$patch({ connectionAction: 'connect' })
		connection.$patch({ phase: 'CONNECTING' })
		connection.$patch({ connectionProgress: 'startup.verifying' })
		await page.vm.$nextTick()
		expect(page.get('#connection-title').text()).toBe('Connecting')
		expect(page.get('#connection-hint').text()).toBe('Verifying the connection…')
		expect(page.get('#connect-toggle').text()).toBe('Cancel')
		expect(page.get('#connect-toggle').attributes('disabled')).toBeUndefined()
	})

	it('connected, names the node in the hint', async () => {
		withNode()
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		const page = mount(OverviewPage)
		expect(page.get('#connection-title').text()).toBe('Connected')
		expect(page.get('#connection-hint').text()).toBe('Browsing through HK-01')
		expect(page.get('#connect-toggle').text()).toBe('Disconnect')
	})

	it('after the restarts gave up, says why instead of offering a connect', async () => {
		withNode()
		const reason = JSON.stringify({ key: 'native.tunGuardBlocking', values: {
			error: JSON.stringify({ key: 'recovery.coreExhausted', values: { error: 'native.tunCoreStopped' } }),
		} })
		useConnectionStateStore().applySnapshot({ phase: 'FAILED', mode: 'tun', message: reason, logs: [], blocked: true })
		const page = mount(OverviewPage)
		expect(page.get('#connection-title').text()).toBe('Connection failed')
		expect(page.get('#connection-hint').text()).toBe('Core recovery failed repeatedly; automatic retries stopped. '
			+ 'Check the logs and connect manually: The TUN core has stopped (the kill switch is blocking network access)')
		expect(page.get('#connect-toggle').text()).toBe('Connect')
	})

	it('a failure that names the TUN service offers its repair beside the reason, until the service answers again', async () => {
		withNode()
		const connection = useConnectionStateStore()
		const reason = JSON.stringify({ key: 'recovery.coreExhausted', values: { error: 'native.tunServiceNotRunning' } })
		connection.applySnapshot({ phase: 'FAILED', mode: 'tun', message: reason, logs: [], blocked: false })
		const page = mount(OverviewPage)
		expect(page.get('#connection-hint').text()).toContain('The TUN service is not running')
		expect(page.get('#repair-tun-service').text()).toBe('Repair TUN service')
		connection.applySnapshot({ phase: 'IDLE', mode: 'tun', message: 'native.tunServiceReady', logs: [], blocked: false })
		await page.vm.$nextTick()
		expect(page.find('#repair-tun-service').exists()).toBe(false)
	})

	it('connected through a node that does not answer, says so in red and offers another node, until it answers', async () => {
		withNode()
		const connection = useConnectionStateStore()
		connection.applySnapshot({ phase: 'CONNECTED', message: '', logs: [], selections: {}, groups: {}, nodeUnanswered: true })
		const page = mount(OverviewPage)
		expect(page.get('#connection-title').text()).toBe('Node not answering')
		expect(page.get('#connection-hint').text()).toBe('HK-01 is not answering: nothing comes back through it. '
			+ 'Switch to another node; the Nodes page tests them.')
		expect(page.get('.hero__dot').classes()).toContain('hero__dot--bad')
		expect(page.findAll('button').filter(button => button.text() === 'Switch node')).toHaveLength(1)
		await page.get('#switch-silent-node').trigger('click')
		expect(useUiStore().tab).toBe('nodes')
		connection.applySnapshot({ phase: 'CONNECTED', message: '', logs: [], selections: {}, groups: {}, nodeUnanswered: false })
		await page.vm.$nextTick()
		expect(page.get('#connection-title').text()).toBe('Connected')
		expect(page.get('#connection-hint').text()).toBe('Browsing through HK-01')
		expect(page.find('#switch-silent-node').exists()).toBe(false)
		expect(page.get('.hero__dot').classes()).toContain('hero__dot--good')
	})

	it('connected with direct routing, says that no node is used', async () => {
		withNode()
		useConnectionChoicesStore().assignRouteMode('direct')
		// The native side says the core sends everything out directly.
		useConnectionStateStore().applySnapshot({ phase: 'CONNECTED', message: '', logs: [], carrier: 'direct', selections: {}, groups: {} })
		const page = mount(OverviewPage)
		expect(page.get('#connection-hint').text()).toBe('Browsing directly, without a node')
		expect(page.get('#current-node').text()).toBe('Direct')
	})
})

describe('Overview page in manual handling', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('shows the proxy address to enter in applications only while connected', async () => {
		withNode()
		const connection = useConnectionStateStore()
		connection.$patch({ connectionMode: 'manual' })
		const page = mount(OverviewPage)
		expect(page.find('#proxy-address').exists()).toBe(false)
		connection.$patch({ phase: 'CONNECTED' })
		await page.vm.$nextTick()
		expect(page.get('#proxy-address').text()).toBe('127.0.0.1:2080')
		expect(page.get('#copy-proxy-address').text()).toBe('Copy')
		connection.$patch({ connectionMode: 'system' })
		await page.vm.$nextTick()
		expect(page.find('#proxy-address').exists()).toBe(false)
	})
})
