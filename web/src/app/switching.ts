import { facilities } from '@/bridge/host'
import type { ConnectionMode } from '@/bridge/types'
import type { RouteMode } from '@/domain/config/builder'
import { AUTOMATIC_NODE_ID, type Config, nodeTag, selectorPath } from '@/domain/config/selectors'
import { keyWithValues, literal, serializeMessage } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { plainCopy } from '@/domain/plainCopy'
import { normalizeProfile } from '@/domain/subscription/normalize'
import type { CustomRuleSet } from '@/domain/rules/customRuleSets'
import { bridge } from '@/services/bridge'
import { useChainStore } from '@/stores/chain'
import { type RuleSwitch, useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useTunService } from '@/stores/tun'
import { useUiStore } from '@/stores/ui'
import { announceChange, applyingChange, reconcileConnectionError, tell, tellInPlace } from './notices'
import { pickWayOuts, unroutedChain, unroutedMessage, unroutedPick, type WayOut, wayOutLabel } from './pickWayOut'
import {
	applyNewConfiguration,
	buildProfileConfig,
	connectStored,
	mirrorProfile,
	profileOrigin,
	saveForCurrentMode,
	storeProfile,
	textOf,
} from './profile'

// Changes of what the connection runs with: the connection mode, the route
// mode, the built-in rule switches, the node, the chain and the user's rule
// sets. Each holds the busy mark, applies the change live where it can, and
// puts the old choice back when applying fails.

export async function setConnectionMode(mode: ConnectionMode): Promise<void> {
	const connection = useConnectionStateStore()
	const tun = useTunService()
	const old = connection.connectionMode
	if (mode === old || tun.busy.value) {
		return
	}
	await connection.withBusy(async () => {
		const hot = connection.connected && old !== 'manual' && mode !== 'manual'
		try {
			if (mode === 'tun') {
				await tun.ensureReady()
			}
			const live = connection.connected
			await applyingChange(async () => {
				if (hot) {
					const facade = await bridge()
					await facade.connection.setMode(mode, buildProfileConfig(), profileOrigin())
					connection.assignMode(mode)
					connection.applySnapshot(await facade.connection.state())
				} else {
					connection.assignMode(mode)
					await saveForCurrentMode()
				}
			})
			announceChange(keyWithValues('log.connectionMode', {
				mode: mode === 'tun' ? literal('TUN') : mode === 'manual' ? 'settings.manualProxy' : 'common.systemProxy',
			}), live)
		} catch (error) {
			connection.assignMode(old)
			if (!hot) {
				await (await bridge()).connection.setMode(old).catch(() => undefined)
			}
			await reconcileConnectionError(error)
		}
	})
}

export async function setRouteMode(mode: RouteMode): Promise<void> {
	const connection = useConnectionStateStore()
	const choices = useConnectionChoicesStore()
	const old = choices.routeMode
	if (mode === old) {
		return
	}
	await connection.withBusy(async () => {
		choices.assignRouteMode(mode)
		try {
			const live = connection.connected
			await applyingChange(() => live ? applyNewConfiguration() : saveForCurrentMode())
			announceChange(keyWithValues('log.routeMode', {
				mode: mode === 'rule' ? 'common.rule' : mode === 'global' ? 'overview.global' : 'connections.direct',
			}), live)
		} catch (error) {
			choices.assignRouteMode(old)
			await reconcileConnectionError(error)
		}
	})
}

export async function setRuleToggle(name: RuleSwitch, value: boolean): Promise<void> {
	const connection = useConnectionStateStore()
	const choices = useConnectionChoicesStore()
	const old = choices[name]
	if (value === old) {
		return
	}
	await connection.withBusy(async () => {
		choices.assignRuleSwitch(name, value)
		try {
			if (connection.connected) {
				await applyNewConfiguration()
			}
		} catch (error) {
			choices.assignRuleSwitch(name, old)
			await reconcileConnectionError(error)
		}
	})
}

// A live switch leaves the stored profile behind what the core runs: it is
// brought level in the background, a failure only logged.
function mirrorInBackground(): void {
	void mirrorProfile().catch(error => useLogsStore().addActivity(
		keyWithValues('log.profileMirrorFailed', { error: failureText(error, 'error.requestFailed') })))
}

export async function selectNode(id: string): Promise<void> {
	const connection = useConnectionStateStore()
	const nodesStore = useNodesStore()
	const chainStore = useChainStore()
	if (connection.busy) {
		return
	}
	const online = nodesStore.onlineNodes
	const usable = id === AUTOMATIC_NODE_ID ? online.length > 0 : online.some(node => node.id === id)
	if (!usable) {
		tell('nodes.notReady')
		return
	}
	connection.claimBusy()
	const rememberedNode = nodesStore.selectedNode
	const rememberedChain = [...chainStore.chain]
	nodesStore.chooseNode(id)
	chainStore.setChain([])
	try {
		const subscriptions = useSubscriptionsStore()
		if (subscriptions.rawProfile === '' || !nodesStore.selectedNode) {
			tell('subscriptions.importFirst')
			throw new Error('subscriptions.importFirst')
		}
		const name = id === AUTOMATIC_NODE_ID ? useI18nStore().t('nodes.automatic') : nodesStore.nodes.find(node => node.id === id)?.name
		if (name === undefined) {
			throw new Error('native.probeNodeNotFound')
		}
		let switched = false
		if (connection.connected && id !== AUTOMATIC_NODE_ID) {
			try {
				const facade = await bridge()
				const external = subscriptions.profileKind === 'external'
				const config = JSON.parse(buildProfileConfig()) as Config
				for (const step of selectorPath(config, nodeTag(id, external), external)) {
					await facade.connection.selectNode(step.tag, step.selector)
				}
				switched = true
				mirrorInBackground()
			} catch {
				switched = false
			}
		}
		if (!switched) {
			await applyNewConfiguration()
		}
		const unrouted = unroutedPick()
		if (unrouted === null) {
			tell(serializeMessage(keyWithValues('nodes.switchedTo', { name: literal(name) })))
		} else if (useUiStore().tab === 'nodes') {
			// The Nodes page says so in place, with the ways out.
			tellInPlace(serializeMessage(unroutedMessage(unrouted)))
		} else {
			// The notice offers what makes the pick carry the traffic.
			const i18n = useI18nStore()
			tell(serializeMessage(unroutedMessage(unrouted)),
				pickWayOuts(unrouted, subscriptionConfig()).map(way => ({ label: i18n.t(wayOutLabel(way)), run: () => void takeWayOut(way) })))
		}
		useLogsStore().addActivity(keyWithValues('log.nodeSwitched', { name: literal(name) }))
	} catch (error) {
		nodesStore.chooseNode(rememberedNode)
		chainStore.setChain(rememberedChain)
		await reconcileConnectionError(error)
	} finally {
		connection.releaseBusy()
	}
}

// The member of one of the subscription's selector groups, as the user
// chose it on the Nodes page: remembered for the profile (the next build
// sets it), and switched live while connected, else by applying the new
// configuration.
export async function chooseGroupMember(group: string, member: string): Promise<void> {
	const connection = useConnectionStateStore()
	const choices = useConnectionChoicesStore()
	if (!connection.claimBusy()) {
		return
	}
	const remembered = choices.cachedGroupChoices()[group]
	choices.chooseGroupMember(group, member)
	try {
		let switched = false
		if (connection.connected) {
			try {
				await (await bridge()).connection.selectNode(member, group)
				switched = true
				mirrorInBackground()
			} catch {
				switched = false
			}
		}
		if (!switched && connection.connected) {
			await applyNewConfiguration()
		}
		const ui = useUiStore()
		tell(serializeMessage(keyWithValues('nodes.groupUses', { group: literal(ui.outboundName(group)), member: literal(ui.outboundName(member)) })))
	} catch (error) {
		choices.chooseGroupMember(group, remembered)
		await reconcileConnectionError(error)
	} finally {
		connection.releaseBusy()
	}
}

// The subscription's own configuration (its groups and rules), or null
// when it has none that can be read.
function subscriptionConfig(): Config | null {
	const subscriptions = useSubscriptionsStore()
	if (subscriptions.profileKind !== 'external' || subscriptions.rawProfile === '') {
		return null
	}
	try {
		return normalizeProfile(subscriptions.rawProfile).config
	} catch {
		return null
	}
}

// Makes a pick that no rule reached carry the traffic: Global routing, or
// the pick as the member of a select group a rule sends traffic to.
export async function takeWayOut(way: WayOut): Promise<void> {
	if (way.kind === 'global') {
		await setRouteMode('global')
	} else {
		await chooseGroupMember(way.group, way.member)
	}
}

export async function commitChain(list: string[]): Promise<void> {
	const connection = useConnectionStateStore()
	const nodesStore = useNodesStore()
	const chainStore = useChainStore()
	await connection.withBusy(async () => {
		const rememberedNode = nodesStore.selectedNode
		const rememberedChain = [...chainStore.chain]
		try {
			if (list.length >= 2) {
				nodesStore.chooseNode(list[list.length - 1])
			}
			chainStore.setChain([...list])
			if (useSubscriptionsStore().rawProfile === '' || (!chainStore.chainActive && !nodesStore.selectedNode)) {
				// Nothing to build yet; the change is kept all the same.
				tell(chainStore.chainActive ? 'nodes.chainApplied' : 'nodes.chainCleared')
				return
			}
			// The reconnect's own notices would hide what the change did.
			await applyingChange(() => applyNewConfiguration())
			const unrouted = unroutedChain()
			if (unrouted !== null) {
				// The chain is on but carries nothing: said as for a pick, with
				// the way that makes it carry the traffic; in place where the
				// page shown has the line.
				const text = serializeMessage(unroutedMessage(unrouted))
				if (['nodes', 'home'].includes(useUiStore().tab)) {
					tellInPlace(text)
				} else {
					tell(text, [{ label: useI18nStore().t('nodes.useGlobalRouting'), run: () => void setRouteMode('global') }])
				}
				useLogsStore().addActivity(keyWithValues('log.chainApplied', { chain: literal(chainStore.chainSummary) }))
			} else if (chainStore.chainActive) {
				tell('nodes.chainApplied')
				useLogsStore().addActivity(keyWithValues('log.chainApplied', { chain: literal(chainStore.chainSummary) }))
			} else {
				tell('nodes.chainCleared')
				useLogsStore().addActivity('log.chainCleared')
			}
		} catch (error) {
			nodesStore.chooseNode(rememberedNode)
			chainStore.setChain(rememberedChain)
			await reconcileConnectionError(error)
		}
	})
}

// The user's rule sets: the new configuration must pass the core's check
// before anything is stored, and a failure while applying it puts the
// old list and configuration back.
export async function commitCustomRuleSets(entries: CustomRuleSet[]): Promise<void> {
	const connection = useConnectionStateStore()
	if (connection.busy) {
		throw new Error('native.connectionBusy')
	}
	const customRules = useCustomRulesStore()
	const hasProfile = useSubscriptionsStore().rawProfile !== ''
	const previous = hasProfile ? buildProfileConfig() : null
	const oldEntries = plainCopy(customRules.entries)
	const wasConnected = connection.connected
	connection.claimBusy()
	try {
		const facade = await bridge()
		if (hasProfile) {
			const next = buildProfileConfig(entries)
			if (facilities.core) {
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
					connection.applySnapshot(await facade.connection.state())
					await applyNewConfiguration()
					if (wasConnected && !connection.connected) {
						await connectStored(await storeProfile())
					}
				}
			} catch (rollbackFailure) {
				messages.push(textOf(rollbackFailure))
			}
			throw messages.length > 1 ? new Error(messages.join('; ')) : failure
		}
	} finally {
		connection.releaseBusy()
	}
}
