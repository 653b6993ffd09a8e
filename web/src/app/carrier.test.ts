import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick } from 'vue'

import type { CommandArgs } from '@/bridge/protocol'
import type { ConnectionSnapshot } from '@/bridge/types'
import { carrierGroup, type Config } from '@/domain/config/selectors'
import { notifier } from '@/services/notifier'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge, snapshot } from '@/stores/testing/fakeBridge'
import { useUiStore } from '@/stores/ui'
import { toggle } from './connect'
import { watchConnectionNotices } from './notices'
import { buildProfileConfig } from './profile'
import { pickWayOuts, unroutedChain, unroutedMessage, unroutedPick } from './pickWayOut'
import { chooseGroupMember, commitChain, selectNode } from './switching'

// A Clash subscription as converters write it: three nodes, a url-test
// group "Auto" over them and the one rule MATCH,Auto. A pick sets the
// client's "select", which no rule reaches: the traffic goes through Auto.
const NODES = ['HK 01', 'JP 02', 'US 03']
const PROFILE = JSON.stringify({
	outbounds: [
		...NODES.map((tag, n) => ({ type: 'shadowsocks', tag, server: '127.0.0.1', server_port: 1000 + n, method: 'aes-128-gcm', password: 'p' })),
		{ type: 'clash-url-test', tag: 'Auto', outbounds: NODES, interval: '300s', lazy: true },
		{ type: 'selector', tag: 'Streaming', outbounds: ['Auto', ...NODES] },
	],
	route: { rules: [{ domain_suffix: ['netflix.com'], outbound: 'Streaming' }, { outbound: 'Auto' }] },
})

const carried = (groups: Record<string, string>): ConnectionSnapshot =>
	({ ...snapshot('CONNECTED'), carrier: 'Auto', groups, selections: { select: 'JP 02' } })

// The native save's answer: the revision, and the group the stored
// profile's catch-all goes to when no pick reaches it.
function storedWithCarrier(): (args: CommandArgs) => unknown {
	let revision = 0
	return args => ({ revision: ++revision, carrier: carrierGroup(JSON.parse(String(args.config)) as Config) ?? null })
}

async function waitFor(condition: () => boolean): Promise<void> {
	for (let round = 0; round < 100 && !condition(); round++) {
		await new Promise(resolve => setTimeout(resolve, 0))
	}
	expect(condition()).toBe(true)
}

function loadProfile(): void {
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: PROFILE })
	const nodes = useNodesStore()
	nodes.setNodes(NODES.map((id, n) => ({ id, name: id, region: '', host: '127.0.0.1', port: 1000 + n, protocol: 'shadowsocks',
		agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 })))
	nodes.$patch({ selectedNode: 'JP 02' })
}

describe('what carries the traffic', () => {
	let scope = effectScope()
	beforeEach(() => {
		sessionStorage.clear()
		localStorage.clear()
		setActivePinia(createPinia())
		notifier.dismissNotice()
		scope.stop()
		scope = effectScope()
	})

	it('the title pill names the group the rules send the traffic to and the member it uses, and follows it', () => {
		loadProfile()
		const connection = useConnectionStateStore()
		const ui = useUiStore()
		connection.applySnapshot(carried({}))
		expect(ui.statusChipText).toBe('Connected · Auto')
		connection.applySnapshot(carried({ Auto: 'US 03', select: 'JP 02' }))
		expect(ui.statusChipText).toBe('Connected · Auto · US 03')
		expect(ui.nodeInUseName).toBe('Auto · US 03')
		connection.applySnapshot(carried({ Auto: 'HK 01', select: 'JP 02' }))
		expect(ui.statusChipText).toBe('Connected · Auto · HK 01')
		// A profile whose pick is what carries the traffic names the pick.
		connection.applySnapshot({ ...snapshot('CONNECTED'), carrier: null, groups: {}, selections: { select: 'JP 02' } })
		expect(ui.statusChipText).toBe('Connected · JP 02')
		connection.applySnapshot(snapshot('IDLE'))
		expect(ui.carrierName).toBe('')
	})

	it('a connect says that it connected and through what', async () => {
		installFakeBridge({ connect: () => carried({ Auto: 'US 03' }) })
		loadProfile()
		scope.run(() => watchConnectionNotices())
		useConnectionChoicesStore().markStarted()
		await toggle()
		await nextTick()
		expect(notifier.current.value?.body).toBe('Connected through Auto · US 03')
	})

	it('a pick that no rule reaches says what carries the traffic instead of "Selected"', async () => {
		installFakeBridge({ select_node: () => null, mirror_profile: () => null })
		loadProfile()
		useConnectionChoicesStore().markStarted()
		useConnectionStateStore().applySnapshot(carried({ Auto: 'US 03' }))
		await selectNode('HK 01')
		expect(notifier.current.value?.body).toBe('Selected HK 01, but this subscription\'s rules send traffic through Auto · US 03')
	})

	it('says so before a connect too, from the group the stored profile sends the traffic to, and offers the way out', async () => {
		const bridge = installFakeBridge({ save_profile: storedWithCarrier() })
		loadProfile()
		useConnectionChoicesStore().markStarted()
		await selectNode('HK 01')
		expect(notifier.current.value?.body).toBe('Selected HK 01, but this subscription\'s rules send traffic through Auto')
		expect(notifier.current.value?.actions?.map(action => action.label)).toEqual(['Use Global routing', 'Use HK 01 for Streaming'])
		// The first makes the pick carry everything: the profile stored for
		// the next connect sends the traffic through the pick.
		notifier.current.value?.actions?.[0].run()
		await waitFor(() => useConnectionChoicesStore().routeMode === 'global' && !useConnectionStateStore().busy)
		const saved = JSON.parse(String(bridge.calls.filter(call => call.cmd === 'save_profile').at(-1)?.args.config))
		expect(saved.route.final).toBe('select')
		expect(saved.outbounds.find((outbound: { tag: string }) => outbound.tag === 'select').default).toBe('HK 01')
		expect(useUiStore().routeName).toBe('')
		await selectNode('US 03')
		expect(notifier.current.value?.body).toBe('Selected US 03')
		expect(notifier.current.value?.actions).toBeUndefined()
	})

	it('before a connect the pages name the group the rules will use and its last member, not the pick', () => {
		loadProfile()
		const connection = useConnectionStateStore()
		const ui = useUiStore()
		connection.applySnapshot({ ...snapshot('IDLE'), storedProfile: { revision: 3, subscription: '', node: 'JP 02', carrier: 'Auto' } })
		expect(ui.routeName).toBe('Auto · chosen when you connect')
		expect(ui.statusChipText).toBe('Not connected · Auto')
		// After a connect the native side keeps what the group used last.
		connection.applySnapshot({
			...snapshot('IDLE'), storedProfile: { revision: 3, subscription: '', node: 'JP 02', carrier: 'Auto' },
			lastGroups: { subscription: '', members: { Auto: 'US 03', select: 'JP 02' } },
		})
		expect(ui.routeName).toBe('Auto · chosen when you connect')
		expect(ui.upcomingLastText).toBe('Last used: US 03')
		expect(ui.carrierNode?.id).toBe('US 03')
		// The last members of another subscription's core say nothing of this one.
		connection.applySnapshot({
			...snapshot('FAILED'), storedProfile: { revision: 4, subscription: '', node: 'JP 02', carrier: 'Auto' },
			lastGroups: { subscription: 'sub-9', members: { Auto: 'HK 01' } },
		})
		expect(ui.routeName).toBe('Auto · chosen when you connect')
		expect(ui.upcomingLastText).toBe('')
		// A stored profile whose catch-all the pick reaches names the pick.
		connection.applySnapshot({ ...snapshot('IDLE'), storedProfile: { revision: 5, subscription: '', node: 'JP 02', carrier: null } })
		expect(ui.routeName).toBe('')
		expect(ui.nodeInUseName).toBe('JP 02')
	})

	it('while the core is restarted a page that saw it connected and one opened meanwhile name the same, from the native side', () => {
		const restarting = (phase: 'RECONNECTING' | 'CONNECTING'): ConnectionSnapshot => ({
			...snapshot(phase), restart: { attempt: 2, limit: 5 }, carrier: 'Auto',
			profile: { revision: 1, subscription: '', node: 'JP 02' },
			storedProfile: { revision: 1, subscription: '', node: 'JP 02', carrier: 'Auto' },
			lastGroups: { subscription: '', members: { Auto: 'US 03', select: 'JP 02' } },
		})
		const seen = (steps: ConnectionSnapshot[]) => {
			setActivePinia(createPinia())
			loadProfile()
			const connection = useConnectionStateStore()
			const ui = useUiStore()
			return steps.map(step => {
				connection.applySnapshot(step)
				return [ui.statusChipText, ui.nodeInUseName, unroutedPick()?.carrier]
			})
		}
		const shown = ['Reconnecting, attempt 2 of 5', 'Auto · US 03', 'Auto · US 03']
		expect(seen([carried({ Auto: 'US 03', select: 'JP 02' }), restarting('RECONNECTING'), restarting('CONNECTING')]).slice(1))
			.toEqual([shown, shown])
		expect(seen([restarting('RECONNECTING')])).toEqual([shown])
		expect(seen([restarting('CONNECTING')])).toEqual([shown])
	})

	it('a selector group\'s member chosen on the Nodes page switches live and stays for the next connect', async () => {
		const bridge = installFakeBridge({ select_node: () => null, mirror_profile: () => null })
		loadProfile()
		useConnectionChoicesStore().markStarted()
		useConnectionStateStore().applySnapshot(carried({ Auto: 'US 03', Streaming: 'Auto' }))
		await chooseGroupMember('Streaming', 'JP 02')
		expect(bridge.calls.filter(call => call.cmd === 'select_node').map(call => call.args)).toEqual([{ tag: 'JP 02', selector: 'Streaming' }])
		expect(notifier.current.value?.body).toBe('Streaming now uses JP 02')
		const built = JSON.parse(buildProfileConfig())
		expect(built.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Streaming').default).toBe('JP 02')
		expect(built.outbounds.find((outbound: { tag: string }) => outbound.tag === 'select').default).toBe('JP 02')
	})
	it('in Direct routing the pages name Direct, mark no pick in use and offer only Global routing', () => {
		loadProfile()
		useConnectionChoicesStore().assignRouteMode('direct')
		const connection = useConnectionStateStore()
		const ui = useUiStore()
		// Before the connect, from the stored profile; then from the core.
		connection.applySnapshot({ ...snapshot('IDLE'), storedProfile: { revision: 2, subscription: '', node: 'JP 02', carrier: 'direct' } })
		expect(ui.nodeInUseName).toBe('Direct')
		expect(ui.statusChipText).toBe('Not connected · Direct')
		connection.applySnapshot({ ...snapshot('CONNECTED'), carrier: 'direct', groups: {}, selections: { select: 'JP 02' } })
		expect(ui.carriesDirect).toBe(true)
		expect(ui.statusChipText).toBe('Connected · Direct')
		expect(ui.nodeInUseName).toBe('Direct')
		const pick = unroutedPick()
		expect(pick).not.toBeNull()
		expect(useI18nStore().t(unroutedMessage(pick!))).toBe('Selected JP 02, but Direct routing sends all traffic past the nodes')
		expect(pickWayOuts(pick!, JSON.parse(PROFILE) as Config)).toEqual([{ kind: 'global' }])
		// Rules whose catch-all goes out directly name Direct too, as the rules'.
		useConnectionChoicesStore().assignRouteMode('rule')
		expect(useI18nStore().t(unroutedMessage(unroutedPick()!))).toBe('Selected JP 02, but this subscription\'s rules send traffic through Direct')
	})

	it('a chain the rules pass by says so with Global routing as the way out, as a pick does', async () => {
		installFakeBridge({ set_connection_mode: () => null, connection_state: () => carried({ Auto: 'US 03' }), read_logs: () => [] })
		loadProfile()
		useConnectionChoicesStore().markStarted()
		useConnectionStateStore().applySnapshot(carried({ Auto: 'US 03' }))
		useUiStore().showPage('logs')
		await commitChain(['HK 01', 'JP 02'])
		expect(useChainStore().chainActive).toBe(true)
		expect(unroutedPick()).toBeNull()
		const chain = unroutedChain()
		expect(chain).toEqual({ summary: 'HK 01 → JP 02', carrier: 'Auto · US 03', directRouting: false })
		expect(notifier.current.value?.body).toBe('Chain HK 01 → JP 02 is on, but this subscription\'s rules send traffic through Auto · US 03')
		expect(notifier.current.value?.actions?.map(action => action.label)).toEqual(['Use Global routing'])
		// A chain the route reaches carries the traffic: nothing to say.
		useConnectionStateStore().applySnapshot({ ...snapshot('CONNECTED'), carrier: null, groups: {}, selections: { select: 'JP 02' } })
		expect(unroutedChain()).toBeNull()
	})

	it('a core that keeps failing says so between its restarts, and its age is the serving core\'s own', () => {
		loadProfile()
		const connection = useConnectionStateStore()
		const ui = useUiStore()
		connection.applySnapshot({ ...carried({ Auto: 'US 03' }), connectedMs: 600_000 })
		expect(ui.statusChipText).toBe('Connected · Auto · US 03')
		connection.applySnapshot({ ...snapshot('RECONNECTING'), restart: { attempt: 3, limit: 5 }, connectedMs: null, carrier: 'Auto' })
		expect(ui.statusChipText).toBe('Reconnecting, attempt 3 of 5')
		expect(ui.connectionDuration).toBe('')
		connection.applySnapshot({ ...carried({ Auto: 'US 03' }), failing: { attempt: 3, limit: 5 }, connectedMs: 2_000 })
		expect(ui.statusChipText).toBe('Core keeps failing, restart 3 of 5')
		expect(ui.phaseTone).toBe('bad')
		// Seconds, not the ten minutes since the connect.
		expect(ui.connectionDuration).toMatch(/^00:00:0[0-2]$/)
		connection.applySnapshot({ ...carried({ Auto: 'US 03' }), failing: null, connectedMs: 130_000 })
		expect(ui.statusChipText).toBe('Connected · Auto · US 03')
	})
})
