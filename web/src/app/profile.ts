import { isNative } from '@/bridge/host'
import type { NetworkSettings } from '@/bridge/networkSettings'
import { buildProfileConfig as buildConfig } from '@/domain/config/builder'
import { hasNativeCause, type NativeMessageKey } from '@/domain/nativeError'
import type { CustomRuleSet } from '@/domain/rules/customRuleSets'
import { bridge } from '@/services/bridge'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useSettingsStore } from '@/stores/settings'
import { useSubscriptionsStore } from '@/stores/subscriptions'

// The profile road: the core configuration built from the stores, and its
// application to the native side (save, then connect or switch). Every
// change of what the core runs (mode, route, rules, node, chain, rule sets)
// ends here.

const HOT_SWITCH_FALLBACK: readonly NativeMessageKey[] = ['native.tunServiceNotInstalled', 'native.tunCredentialsCorrupt', 'native.tunServiceOutdated']

export function textOf(error: unknown): string {
	return error instanceof Error ? error.message : String(error)
}

// The configuration the core would run now; `customRuleSets` replaces the
// stored rule sets (a list being checked before it is saved).
export function buildProfileConfig(customRuleSets?: CustomRuleSet[]): string {
	const subscriptions = useSubscriptionsStore()
	const settings = useSettingsStore()
	const customRules = useCustomRulesStore()
	const connection = useConnectionChoicesStore()
	const nodesStore = useNodesStore()
	const chainStore = useChainStore()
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
		routeMode: connection.routeMode,
		chinaGeosite: connection.chinaGeosite,
		adBlock: connection.adBlock,
		customRuleSets: customRuleSets ?? customRules.entries,
		userRules: subscriptions.profileKind === 'external' ? subscriptions.currentExternal?.userRules : undefined,
		appPolicies: settings.appPolicies,
		proxyPort: network.proxyPort,
		allowLan: network.allowLan,
	})
	if (result.chainCleared) {
		chainStore.setChain([])
	}
	return result.text
}

export async function readLogs(): Promise<void> {
	try {
		useLogsStore().replaceNative(await (await bridge()).log.read())
	} catch {
		// The log view keeps its lines.
	}
}

// Applies a rebuilt configuration: a hot switch when the mode allows it,
// else disconnect, save and connect again.
export async function applyNewConfiguration(): Promise<void> {
	const core = useConnectionStateStore()
	const facade = await bridge()
	const config = buildProfileConfig()
	const mode = core.connectionMode
	if (core.connected && (mode === 'system' || mode === 'tun')) {
		try {
			await facade.connection.setMode(mode, config)
			core.applySnapshot(await facade.connection.state())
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
		core.applySnapshot(await facade.connection.disconnect())
	}
	await facade.profile.save(config)
	if (wasConnected) {
		core.applySnapshot(await facade.connection.connect(mode))
	}
	await readLogs()
}

// Stores the configuration for the chosen mode, reconnecting a running
// connection around the save.
export async function saveForCurrentMode(): Promise<void> {
	const core = useConnectionStateStore()
	const facade = await bridge()
	const mode = core.connectionMode
	if (useSubscriptionsStore().rawProfile === '') {
		await facade.connection.setMode(mode)
		return
	}
	const wasConnected = core.connected
	if (wasConnected) {
		core.applySnapshot(await facade.connection.disconnect())
	}
	await facade.connection.setMode(mode)
	await facade.profile.save(buildProfileConfig())
	if (wasConnected) {
		core.applySnapshot(await facade.connection.connect(mode))
	}
	await readLogs()
}
