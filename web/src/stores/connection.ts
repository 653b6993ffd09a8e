import { defineStore } from 'pinia'
import { computed, nextTick, ref, toRef, watch } from 'vue'

import type { NetworkSettings } from '@/bridge/networkSettings'
import { invoke, isNative } from '@/bridge/host'
import type { ConnectionMode } from '@/bridge/types'
import { buildProfileConfig as buildConfig, type RouteMode } from '@/domain/config/builder'
import { AUTOMATIC_NODE_ID, type Config, restoreNodeSelection, selectorPath, nodeTag } from '@/domain/config/selectors'
import { keyWithValues, literal, type Message, serializeMessage } from '@/domain/i18n/message'
import { hasNativeCause, type NativeMessageKey } from '@/domain/nativeError'
import type { CustomRuleSet } from '@/domain/rules/customRuleSets'
import type { ChainGroup, PreferencesV1 } from '@/domain/settings/preferences'
import type { ProfileNode } from '@/domain/subscription/normalize'
import { bridge } from '@/services/bridge'
import { persistSetting } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { createTraySync, TRAY_LABELS, type TraySnapshot } from '@/services/tray'
import { useAccountStore } from './account'
import { useChainStore } from './chain'
import { useCoreStore } from './core'
import { useCustomRulesStore } from './customRules'
import { useI18nStore } from './i18n'
import { useLogsStore } from './logs'
import { useNodesStore } from './nodes'
import { useProbeStore } from './probe'
import { useSettingsStore } from './settings'
import { useSubscriptionsStore } from './subscriptions'
import { phaseLabel, useUiStore } from './ui'
import { useTunService } from './tun'
import { useWindowStore } from './window'
import { plainCopy } from '@/domain/plainCopy'

// Everything that acts on the connection: connect and disconnect with
// their start-up checks, mode, route, rule, node and chain changes, the
// tray, desktop notifications of phase changes, per-profile memory of the
// selected node and chains. The start-up and tear-down of the front end are
// the app layer's (`@/app/startup`); the subscriptions and rule-set stores
// below are handed what they need from here when this store is created.

const ROUTE_MODES: readonly RouteMode[] = ['rule', 'global', 'direct']
const HOT_SWITCH_FALLBACK: readonly NativeMessageKey[] = ['native.tunServiceNotInstalled', 'native.tunCredentialsCorrupt', 'native.tunServiceOutdated']

function textOf(error: unknown): string {
	return error instanceof Error ? error.message : String(error)
}

export const useConnectionStore = defineStore('connection', () => {
	const core = useCoreStore()
	const i18n = useI18nStore()
	const nodesStore = useNodesStore()
	const chainStore = useChainStore()
	const logs = useLogsStore()

	const routeMode = ref<RouteMode>('rule')
	const chinaGeosite = ref(true)
	const adBlock = ref(false)
	const selectedNodes = ref<Record<string, string>>({})
	const chains = ref<Record<string, string[]>>({})
	const chainGroupsByProfile = ref<Record<string, ChainGroup[]>>({})
	const cancelRequested = toRef(core, 'cancelRequested')
	const started = ref(false)

	let persistSuspended = 0
	let previousPhase = core.phase

	const tun = useTunService()

	const tray = createTraySync({
		enabled: isNative,
		build: buildTraySnapshot,
		send: snapshot => invoke<boolean>('sync_tray', { snapshot }),
		onError: error => logs.addActivity(keyWithValues('log.trayUpdateFailed', { error: core.failure(error, 'error.requestFailed') })),
	})

	const profileKey = computed(() => {
		const subscriptions = useSubscriptionsStore()
		if (subscriptions.profileKind === 'external') {
			return subscriptions.activeExternalId
		}
		const account = useAccountStore()
		return `velmora:${account.baseUrl}:${account.email}`
	})

	// -- snapshots and the reactions to them

	const applySnapshot = core.applySnapshot

	watch(() => core.message, message => {
		const text = serializeMessage(message as Message)
		if (text === '') {
			return
		}
		logs.addActivity(text)
		if (!started.value || ['PREPARING', 'CONNECTING', 'RECONNECTING', 'FAILED'].includes(core.phase)) {
			return
		}
		if (core.connectionAction === 'connect' && core.phase !== 'CONNECTED') {
			return
		}
		void notifier.show({ body: i18n.tx(text) })
	})

	watch(() => core.phase, phase => {
		const before = previousPhase
		previousPhase = phase
		if (!started.value || before === phase) {
			return
		}
		const notices: Record<string, [string, 'success' | 'error' | 'info']> = {
			CONNECTED: ['notifications.proxyConnected', 'success'],
			FAILED: ['notifications.connectionFailed', 'error'],
			RECONNECTING: [core.guardBlocking ? 'notifications.guardBlocking' : 'notifications.connectionDropped', 'error'],
			IDLE: ['notifications.proxyDisconnected', 'info'],
		}
		const notice = notices[phase]
		if (notice) {
			void notifier.show({ key: `connection:${phase}`, kind: notice[1], body: i18n.t(notice[0]), toast: false, native: true })
		}
	})

	// -- per-profile memory

	function cachedNode(nodes: ProfileNode[], fallBack = true): string {
		const remembered = selectedNodes.value[profileKey.value]
		const online = nodes.filter(node => node.agentOnline)
		if (remembered === AUTOMATIC_NODE_ID && online.length > 0) {
			return remembered
		}
		if (remembered && online.some(node => node.id === remembered)) {
			return remembered
		}
		return fallBack ? online[0]?.id ?? '' : ''
	}

	function cachedChain(nodes: ProfileNode[]): string[] {
		const ids = new Set(nodes.map(node => node.id))
		return (chains.value[profileKey.value] ?? []).filter(id => ids.has(id))
	}

	function cachedChainGroups(): ChainGroup[] {
		return plainCopy(chainGroupsByProfile.value[profileKey.value] ?? [])
	}

	function dropSelectedNode(key: string): void {
		const drop = <T>(map: Record<string, T>) => Object.fromEntries(Object.entries(map).filter(([name]) => name !== key))
		selectedNodes.value = drop(selectedNodes.value)
		chains.value = drop(chains.value)
		chainGroupsByProfile.value = drop(chainGroupsByProfile.value)
	}

	function persistPreferences(): void {
		if (!started.value || persistSuspended > 0) {
			return
		}
		const key = profileKey.value
		if (nodesStore.selectedNode) {
			selectedNodes.value = { ...selectedNodes.value, [key]: nodesStore.selectedNode }
		}
		chains.value = { ...chains.value, [key]: [...chainStore.chain] }
		chainGroupsByProfile.value = { ...chainGroupsByProfile.value, [key]: plainCopy(chainStore.chainGroups) }
	}
	watch([() => nodesStore.selectedNode, () => chainStore.chain, () => chainStore.chainGroups], persistPreferences, { deep: true })

	async function withPersistSuspended<T>(operation: () => Promise<T>): Promise<T> {
		persistSuspended++
		try {
			return await operation()
		} finally {
			await nextTick()
			persistSuspended--
		}
	}

	// The node to select after a profile is activated.
	function restoreSelection(config: Config, nodes: ProfileNode[]): string {
		return restoreNodeSelection(config, cachedNode(nodes, false), nodes, true)
	}

	// -- configuration

	function buildProfileConfig(customRuleSets?: CustomRuleSet[]): string {
		const subscriptions = useSubscriptionsStore()
		const settings = useSettingsStore()
		const customRules = useCustomRulesStore()
		if (customRuleSets === undefined && isNative && !customRules.ready) {
			throw new Error('error.preferencesNotSaved')
		}
		const network: NetworkSettings = settings.networkSettings
		const result = buildConfig({
			profileText: subscriptions.rawProfile,
			profileKind: subscriptions.profileKind,
			nodes: nodesStore.nodes,
			selectedNode: nodesStore.selectedNode,
			chain: chainStore.chain,
			routeMode: routeMode.value,
			chinaGeosite: chinaGeosite.value,
			adBlock: adBlock.value,
			customRuleSets: customRuleSets ?? customRules.entries,
			appPolicies: settings.appPolicies,
			proxyPort: network.proxyPort,
			allowLan: network.allowLan,
		})
		if (result.chainCleared) {
			chainStore.chain = []
		}
		return result.text
	}

	async function readLogs(): Promise<void> {
		try {
			logs.replaceNative(await (await bridge()).log.read())
		} catch {
			// The log view keeps its lines.
		}
	}

	const reconcileConnectionError = core.reconcileConnectionError

	// Applies a rebuilt configuration: a hot switch when the mode allows it,
	// else disconnect, save and connect again.
	async function applyNewConfiguration(): Promise<void> {
		const facade = await bridge()
		const config = buildProfileConfig()
		const mode = core.connectionMode
		if (core.connected && (mode === 'system' || mode === 'tun')) {
			try {
				await facade.connection.setMode(mode, config)
				applySnapshot(await facade.connection.state())
				await readLogs()
				return
			} catch (error) {
				const fallBack = hasNativeCause(error, 'native.tunServiceNotInitialized')
					|| (mode === 'system' && hasNativeCause(error, ...HOT_SWITCH_FALLBACK))
				if (!fallBack) {
					throw error
				}
			}
		}
		const wasConnected = core.connected
		if (wasConnected) {
			applySnapshot(await facade.connection.disconnect())
		}
		await facade.profile.save(config)
		if (wasConnected) {
			applySnapshot(await facade.connection.connect(mode))
		}
		await readLogs()
	}

	async function saveForCurrentMode(): Promise<void> {
		const facade = await bridge()
		const mode = core.connectionMode
		if (useSubscriptionsStore().rawProfile === '') {
			await facade.connection.setMode(mode)
			return
		}
		const wasConnected = core.connected
		if (wasConnected) {
			applySnapshot(await facade.connection.disconnect())
		}
		await facade.connection.setMode(mode)
		await facade.profile.save(buildProfileConfig())
		if (wasConnected) {
			applySnapshot(await facade.connection.connect(mode))
		}
		await readLogs()
	}

	// -- connect and disconnect

	async function requestCancel(): Promise<void> {
		if (cancelRequested.value) {
			return
		}
		cancelRequested.value = true
		core.connectionProgress = 'status.disconnecting'
		try {
			applySnapshot(await (await bridge()).connection.disconnect())
		} catch {
			// The running connect reports its own end.
		}
	}

	// Asks before another program's hold on the proxy port is released. An
	// inspection that fails does not stop the connect: the native connect
	// checks the port itself and reports a port it cannot bind.
	async function checkProxyPort(): Promise<boolean> {
		const facade = await bridge()
		let inspection: Awaited<ReturnType<typeof facade.network.inspectProxyPort>>
		try {
			inspection = await facade.network.inspectProxyPort()
		} catch (error) {
			logs.addActivity(core.failure(error, 'error.requestFailed'))
			return true
		}
		if (!inspection) {
			return true
		}
		await useWindowStore().revealMain().catch(() => undefined)
		const accepted = await confirmations.request({
			title: 'confirmation.portTitle',
			body: keyWithValues('confirmation.portBody', { port: inspection.port }),
			confirmLabel: 'confirmation.portRelease',
			danger: true,
			details: inspection.listeners.map(listener => `${listener.name} · PID ${listener.pid}`),
		})
		if (accepted) {
			await facade.network.releaseProxyPort(inspection.token)
		}
		return accepted
	}

	async function toggle(): Promise<void> {
		if (core.busy) {
			if (core.connectionAction === 'connect') {
				await requestCancel()
			}
			return
		}
		if (tun.busy.value) {
			return
		}
		cancelRequested.value = false
		const wasConnected = core.connected
		if (!wasConnected) {
			core.armFailure()
		}
		core.busy = true
		core.connectionAction = wasConnected ? 'disconnect' : 'connect'
		core.connectionProgress = wasConnected ? 'status.disconnecting' : 'startup.preparing'
		notifier.dismissNotice()
		const facade = await bridge()
		try {
			if (!wasConnected) {
				const mode = core.connectionMode
				const results = await Promise.allSettled([
					facade.profile.save(buildProfileConfig()),
					mode === 'tun' ? tun.ensureReady() : Promise.resolve(),
				])
				const failed = results.find((result): result is PromiseRejectedResult => result.status === 'rejected')
				if (failed) {
					throw failed.reason
				}
				void notifier.prepareNotifications().catch(() => undefined)
				if (!await checkProxyPort() || cancelRequested.value) {
					return
				}
			}
			const snapshot = wasConnected
				? await facade.connection.disconnect()
				: await facade.connection.connect(core.connectionMode)
			applySnapshot(snapshot)
			logs.addActivity(keyWithValues('log.connectionState', { state: phaseLabel(core.phase) }))
			if (!Array.isArray(snapshot.logs)) {
				await readLogs()
			}
		} catch (error) {
			try {
				applySnapshot(await facade.connection.state())
			} catch {
				// The error below is what the user needs to see.
			}
			const text = core.failure(error, 'error.requestFailed')
			if (!cancelRequested.value && !hasNativeCause(text, 'native.connectCancelled')) {
				if (!wasConnected && !core.connected) {
					core.showConnectFailure(text)
					core.message = text
				} else {
					core.showError(text)
				}
			}
		} finally {
			core.connectionAction = null
			core.connectionProgress = ''
			cancelRequested.value = false
			core.busy = false
			void useSettingsStore().refreshProxyDiagnostics()
		}
	}

	async function releaseGuard(): Promise<void> {
		if (core.busy) {
			return
		}
		try {
			applySnapshot(await (await bridge()).connection.disconnect())
			notifier.dismissNotice()
		} catch (error) {
			core.showError(core.failure(error, 'error.requestFailed'))
		}
	}

	// -- mode, route, rules, node and chain

	async function setConnectionMode(mode: ConnectionMode): Promise<void> {
		const old = core.connectionMode
		if (mode === old || tun.busy.value) {
			return
		}
		await core.withBusy(async () => {
			const hot = core.connected && old !== 'manual' && mode !== 'manual'
			try {
				if (mode === 'tun') {
					await tun.ensureReady()
				}
				if (hot) {
					const facade = await bridge()
					await facade.connection.setMode(mode, buildProfileConfig())
					core.connectionMode = mode
					applySnapshot(await facade.connection.state())
				} else {
					core.connectionMode = mode
					await saveForCurrentMode()
				}
				logs.addActivity(keyWithValues('log.connectionMode', {
					mode: mode === 'tun' ? literal('TUN') : mode === 'manual' ? 'settings.manualProxy' : 'common.systemProxy',
				}))
			} catch (error) {
				core.connectionMode = old
				if (!hot) {
					await (await bridge()).connection.setMode(old).catch(() => undefined)
				}
				await reconcileConnectionError(error)
			}
		})
	}

	async function setRouteMode(mode: RouteMode): Promise<void> {
		const old = routeMode.value
		if (mode === old) {
			return
		}
		await core.withBusy(async () => {
			routeMode.value = mode
			try {
				if (core.connected) {
					await applyNewConfiguration()
				} else {
					await saveForCurrentMode()
				}
				logs.addActivity(keyWithValues('log.routeMode', {
					mode: mode === 'rule' ? 'common.rule' : mode === 'global' ? 'overview.global' : 'connections.direct',
				}))
			} catch (error) {
				routeMode.value = old
				await reconcileConnectionError(error)
			}
		})
	}

	async function setRuleToggle(name: 'chinaGeosite' | 'adBlock', value: boolean): Promise<void> {
		const target = name === 'chinaGeosite' ? chinaGeosite : adBlock
		const old = target.value
		if (value === old) {
			return
		}
		await core.withBusy(async () => {
			target.value = value
			try {
				if (core.connected) {
					await applyNewConfiguration()
				}
			} catch (error) {
				target.value = old
				await reconcileConnectionError(error)
			}
		})
	}

	async function selectNode(id: string): Promise<void> {
		if (core.busy) {
			return
		}
		const online = nodesStore.onlineNodes
		const usable = id === AUTOMATIC_NODE_ID ? online.length > 0 : online.some(node => node.id === id)
		if (!usable) {
			core.message = 'nodes.notReady'
			return
		}
		core.busy = true
		const rememberedNode = nodesStore.selectedNode
		const rememberedChain = [...chainStore.chain]
		nodesStore.selectedNode = id
		chainStore.chain = []
		try {
			const subscriptions = useSubscriptionsStore()
			if (subscriptions.rawProfile === '' || !nodesStore.selectedNode) {
				core.message = 'subscriptions.importFirst'
				throw new Error('subscriptions.importFirst')
			}
			const name = id === AUTOMATIC_NODE_ID ? i18n.t('nodes.automatic') : nodesStore.nodes.find(node => node.id === id)?.name
			if (name === undefined) {
				throw new Error('native.probeNodeNotFound')
			}
			let switched = false
			if (core.connected && id !== AUTOMATIC_NODE_ID) {
				try {
					const facade = await bridge()
					const external = subscriptions.profileKind === 'external'
					const config = JSON.parse(buildProfileConfig()) as Config
					for (const step of selectorPath(config, nodeTag(id, external), external)) {
						await facade.connection.selectNode(step.tag, step.selector)
					}
					switched = true
					void facade.profile.mirror(buildProfileConfig()).catch(error => logs.addActivity(
						keyWithValues('log.profileMirrorFailed', { error: core.failure(error, 'error.requestFailed') })))
				} catch {
					switched = false
				}
			}
			if (!switched) {
				await applyNewConfiguration()
			}
			core.message = serializeMessage(keyWithValues('nodes.switchedTo', { name: literal(name) }))
			logs.addActivity(keyWithValues('log.nodeSwitched', { name: literal(name) }))
		} catch (error) {
			nodesStore.selectedNode = rememberedNode
			chainStore.chain = rememberedChain
			await reconcileConnectionError(error)
		} finally {
			core.busy = false
		}
	}

	async function commitChain(list: string[]): Promise<void> {
		await core.withBusy(async () => {
			const rememberedNode = nodesStore.selectedNode
			const rememberedChain = [...chainStore.chain]
			try {
				if (list.length >= 2) {
					nodesStore.selectedNode = list[list.length - 1]
				}
				chainStore.chain = [...list]
				if (useSubscriptionsStore().rawProfile === '' || (!chainStore.chainActive && !nodesStore.selectedNode)) {
					return
				}
				await applyNewConfiguration()
				if (chainStore.chainActive) {
					core.message = 'nodes.chainApplied'
					logs.addActivity(keyWithValues('log.chainApplied', { chain: literal(chainStore.chainSummary) }))
				} else {
					core.message = 'nodes.chainCleared'
					logs.addActivity('log.chainCleared')
				}
			} catch (error) {
				nodesStore.selectedNode = rememberedNode
				chainStore.chain = rememberedChain
				await reconcileConnectionError(error)
			}
		})
	}

	// The user's rule sets: the new configuration must pass the core's check
	// before anything is stored, and a failure while applying it puts the
	// old list and configuration back.
	async function commitCustomRuleSets(entries: CustomRuleSet[]): Promise<void> {
		if (core.busy) {
			throw new Error('native.connectionBusy')
		}
		const customRules = useCustomRulesStore()
		const hasProfile = useSubscriptionsStore().rawProfile !== ''
		const previous = hasProfile ? buildProfileConfig() : null
		const oldEntries = plainCopy(customRules.entries)
		const wasConnected = core.connected
		core.busy = true
		try {
			const facade = await bridge()
			if (hasProfile) {
				const next = buildProfileConfig(entries)
				if (isNative) {
					await facade.subscription.validate(next)
				}
			}
			await customRules.persist(entries)
			try {
				if (hasProfile) {
					await applyNewConfiguration()
				}
			} catch (failure) {
				const messages = [textOf(failure)]
				try {
					await customRules.persist(oldEntries)
					if (previous !== null) {
						applySnapshot(await facade.connection.state())
						await applyNewConfiguration()
						if (wasConnected && !core.connected) {
							applySnapshot(await facade.connection.connect(core.connectionMode))
						}
					}
				} catch (rollbackFailure) {
					messages.push(textOf(rollbackFailure))
				}
				throw messages.length > 1 ? new Error(messages.join('; ')) : failure
			}
		} finally {
			core.busy = false
		}
	}

	// -- tray

	function buildTraySnapshot(): TraySnapshot {
		const ui = useUiStore()
		const subscriptions = useSubscriptionsStore()
		const nodes = nodesStore.nodes
		return {
			showTraySpeed: useSettingsStore().showTraySpeed,
			labels: Object.fromEntries(Object.entries(TRAY_LABELS).map(([id, key]) => [id, i18n.t(key)])),
			mode: core.connectionMode,
			route: routeMode.value,
			node: ui.selectedNodeName,
			selected: nodesStore.selectedNode,
			profile: i18n.t(subscriptions.profileLabel),
			nodes: nodes.length === 0 ? [] : [
				{ id: AUTOMATIC_NODE_ID, name: i18n.t('nodes.automatic'), enabled: nodes.some(node => node.agentOnline) },
				...nodes.map(node => ({ id: node.id, name: node.name, enabled: node.agentOnline })),
			],
			ready: subscriptions.rawProfile !== '' && nodesStore.selectedNode !== '',
			busy: core.busy,
		}
	}

	watch(() => [core.phase, core.busy, core.connectionMode, routeMode.value, useUiStore().selectedNodeName,
		useSubscriptionsStore().rawProfile, i18n.locale, useSubscriptionsStore().profileLabel, nodesStore.nodes,
		useSettingsStore().showTraySpeed], () => void tray.sync())

	async function handleTrayAction(action: string): Promise<void> {
		const subscriptions = useSubscriptionsStore()
		if (core.busy) {
			if ((action === 'disconnect' || action === 'toggle-connection') && core.connectionAction === 'connect') {
				await requestCancel()
			}
			return
		}
		if (action === 'toggle-connection') {
			if (subscriptions.rawProfile !== '' && nodesStore.selectedNode !== '') {
				await toggle()
			}
		} else if (action === 'toggle-route') {
			await setRouteMode(routeMode.value === 'rule' ? 'global' : 'rule')
		} else if (action === 'connect') {
			if (!core.connected && subscriptions.rawProfile !== '') {
				await toggle()
			}
		} else if (action === 'disconnect') {
			if (core.connected) {
				await toggle()
			}
		} else if (action === 'system' || action === 'manual' || action === 'tun') {
			await setConnectionMode(action === core.connectionMode ? 'manual' : action)
		} else if (action.startsWith('select-node:')) {
			await selectNode(action.slice('select-node:'.length))
		} else if (action === 'rule' || action === 'global' || action === 'direct') {
			await setRouteMode(action)
		} else if (action === 'nodes' || action === 'settings' || action === 'sub' || action === 'help') {
			useUiStore().tab = action
		}
		await tray.sync()
	}

	// -- what the app layer's start-up and the stores below are handed

	function markStarted(): void {
		started.value = true
		persistPreferences()
	}

	function applyPreferences(record: PreferencesV1): void {
		routeMode.value = record.routeMode
		chinaGeosite.value = record.chinaGeosite
		adBlock.value = record.adBlock
		selectedNodes.value = record.selectedNodes
		chains.value = record.chains
		chainGroupsByProfile.value = record.chainGroups
	}

	useSubscriptionsStore().handProfileSeam({
		withPersistSuspended,
		restoreSelection,
		cachedChain,
		cachedChainGroups,
		dropSelectedNode,
		buildProfileConfig: () => buildProfileConfig(),
		resetProbes: () => useProbeStore().resetForProfile(),
		showSubscriptions: () => {
			useUiStore().tab = 'sub'
		},
	})
	useCustomRulesStore().handCommit(commitCustomRuleSets)

	return {
		routeMode, chinaGeosite, adBlock, selectedNodes, chains, chainGroupsByProfile, cancelRequested, started, tun,
		applySnapshot, persistSetting, cachedNode, cachedChain, cachedChainGroups, dropSelectedNode, persistPreferences,
		withPersistSuspended, restoreSelection, buildProfileConfig, reconcileConnectionError, commitChain, commitCustomRuleSets,
		setConnectionMode, setRouteMode, setRuleToggle, selectNode, releaseGuard, toggle, handleTrayAction, tray, readLogs,
		markStarted, applyPreferences,
	}
}, {
	persist: {
		pick: ['routeMode', 'chinaGeosite', 'adBlock', 'selectedNodes', 'chains', 'chainGroupsByProfile'],
		restore: saved => {
			const accepted: Record<string, unknown> = {}
			if (ROUTE_MODES.includes(saved.routeMode as RouteMode)) {
				accepted.routeMode = saved.routeMode
			}
			for (const flag of ['chinaGeosite', 'adBlock']) {
				if (typeof saved[flag] === 'boolean') {
					accepted[flag] = saved[flag]
				}
			}
			for (const map of ['selectedNodes', 'chains', 'chainGroupsByProfile']) {
				if (typeof saved[map] === 'object' && saved[map] !== null && !Array.isArray(saved[map])) {
					accepted[map] = saved[map]
				}
			}
			return accepted
		},
	},
})
