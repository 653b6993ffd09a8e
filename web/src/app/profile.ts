import { facilities } from '@/bridge/host'
import type { NetworkSettings } from '@/bridge/networkSettings'
import type { ProfileOrigin, StoredAnswer } from '@/bridge/types'
import { type BuildInput, type BuildResult, buildProfileConfig as buildConfig } from '@/domain/config/builder'
import { restoreNodeSelection } from '@/domain/config/selectors'
import { hasNativeCause, type NativeMessageKey } from '@/domain/nativeError'
import type { CustomRuleSet } from '@/domain/rules/customRuleSets'
import { normalizeProfile } from '@/domain/subscription/normalize'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import { bridge } from '@/services/bridge'
import { noteRevision, shownRevision } from '@/services/stateDocuments'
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
// ends here. Each stored profile says what it was built from (the
// subscriptions' revision this page shows, the subscription, the node):
// the native side refuses one built on what another page has replaced, and
// a connect names the profile it saved, so a page that is behind starts
// nothing.

const HOT_SWITCH_FALLBACK: readonly NativeMessageKey[] = ['native.tunServiceNotInstalled', 'native.tunCredentialsCorrupt', 'native.tunServiceOutdated']

export function textOf(error: unknown): string {
	return error instanceof Error ? error.message : String(error)
}

// What a build takes from the active profile.
type ProfileParts = Pick<BuildInput, 'profileText' | 'profileKind' | 'nodes' | 'selectedNode' | 'chain' | 'userRules' | 'groupChoices'>

function buildWith(parts: ProfileParts, customRuleSets?: CustomRuleSet[]): BuildResult {
	const settings = useSettingsStore()
	const customRules = useCustomRulesStore()
	const choices = useConnectionChoicesStore()
	if (customRuleSets === undefined && facilities.settings && !customRules.ready) {
		throw new Error('error.preferencesNotSaved')
	}
	const network: NetworkSettings = settings.networkSettings
	return buildConfig({
		...parts,
		routeMode: choices.routeMode,
		chinaGeosite: choices.chinaGeosite,
		adBlock: choices.adBlock,
		customRuleSets: customRuleSets ?? customRules.entries,
		appPolicies: settings.appPolicies,
		proxyPort: network.proxyPort,
		allowLan: network.allowLan,
	})
}

// The configuration the core would run now; `customRuleSets` replaces the
// stored rule sets (a list being checked before it is saved).
export function buildProfileConfig(customRuleSets?: CustomRuleSet[]): string {
	const subscriptions = useSubscriptionsStore()
	const choices = useConnectionChoicesStore()
	const nodesStore = useNodesStore()
	const chainStore = useChainStore()
	const result = buildWith({
		profileText: subscriptions.rawProfile,
		profileKind: subscriptions.profileKind,
		nodes: nodesStore.nodes,
		selectedNode: nodesStore.selectedNode,
		chain: chainStore.chain,
		userRules: subscriptions.profileKind === 'external' ? subscriptions.currentExternal?.userRules : undefined,
		groupChoices: choices.cachedGroupChoices(),
	}, customRuleSets)
	if (result.chainCleared) {
		chainStore.setChain([])
	}
	return result.text
}

// Builds the configuration a subscription never used before would run as
// the active profile (its own node choice, no chain, no group choices),
// changing nothing: an import checks it before it stores anything.
export function buildNewProfileConfig(record: SubscriptionRecord): string {
	const { config, nodes } = normalizeProfile(record.raw)
	return buildWith({
		profileText: record.raw,
		profileKind: 'external',
		nodes,
		selectedNode: restoreNodeSelection(config, '', nodes),
		chain: [],
		userRules: record.userRules,
		groupChoices: {},
	}).text
}

// What a profile built now rests on.
export function profileOrigin(): ProfileOrigin {
	const subscriptions = useSubscriptionsStore()
	return {
		basis: shownRevision('subscriptions'),
		subscription: subscriptions.profileKind === 'external' ? subscriptions.activeExternalId : '',
		node: useNodesStore().selectedNode,
	}
}

// Stores `config` (the configuration the core would run now by default) as
// the profile; answers the stored profile's revision.
export async function storeProfile(config?: string): Promise<number> {
	const origin = profileOrigin()
	const answer = await (await bridge()).profile.save(config ?? buildProfileConfig(), origin)
	noteStored(origin, answer)
	return answer.revision
}

// Rewrites the stored profile to what the running core now uses.
export async function mirrorProfile(config?: string): Promise<void> {
	const origin = profileOrigin()
	noteStored(origin, await (await bridge()).profile.mirror(config ?? buildProfileConfig(), origin))
}

// The profile this page stored, as the native side answered it: the other
// pages read the same from its announcement.
function noteStored(origin: ProfileOrigin, answer: StoredAnswer): void {
	noteRevision('profile', answer.revision)
	useConnectionStateStore().noteStoredProfile({
		revision: answer.revision, subscription: origin.subscription, node: origin.node, carrier: answer.carrier ?? null,
	})
}

// Connects with the profile stored as `revision`, in the chosen mode.
export async function connectStored(revision: number): Promise<void> {
	const connection = useConnectionStateStore()
	connection.applySnapshot(await (await bridge()).connection.connect(connection.connectionMode, revision))
}

export async function readLogs(): Promise<void> {
	try {
		useLogsStore().replaceNative(await (await bridge()).log.read())
	} catch {
		// The log view keeps its lines.
	}
}

// Applies a rebuilt configuration: a hot switch when the mode allows it,
// else disconnect, save and connect again, the connection's age and totals
// going on as they do through a hot switch.
export async function applyNewConfiguration(): Promise<void> {
	const connection = useConnectionStateStore()
	const facade = await bridge()
	const config = buildProfileConfig()
	const mode = connection.connectionMode
	if (connection.connected && (mode === 'system' || mode === 'tun')) {
		try {
			await facade.connection.setMode(mode, config, profileOrigin())
			connection.applySnapshot(await facade.connection.state())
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
	const wasConnected = connection.connected
	if (wasConnected) {
		connection.applySnapshot(await facade.connection.disconnect('keep'))
	}
	const revision = await storeProfile(config)
	if (wasConnected) {
		await connectStored(revision)
	}
	await readLogs()
}

// Stores the configuration for the chosen mode, reconnecting a running
// connection around the save; the connection's age and totals go on.
export async function saveForCurrentMode(): Promise<void> {
	const connection = useConnectionStateStore()
	const facade = await bridge()
	const mode = connection.connectionMode
	if (useSubscriptionsStore().rawProfile === '') {
		await facade.connection.setMode(mode)
		return
	}
	const wasConnected = connection.connected
	if (wasConnected) {
		connection.applySnapshot(await facade.connection.disconnect('keep'))
	}
	await facade.connection.setMode(mode)
	const revision = await storeProfile()
	if (wasConnected) {
		await connectStored(revision)
	}
	await readLogs()
}
