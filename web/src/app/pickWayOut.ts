import { AUTOMATIC_NODE_ID, type Config, nodeTag } from '@/domain/config/selectors'
import { ruleSelectGroupsHolding } from '@/domain/config/ruleGroups'
import { keyWithValues, literal, type Message } from '@/domain/i18n/message'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'

// A pick that no rule reaches: the subscription's own rules send the
// traffic to a group that picks its member itself, so the pick carries
// nothing. The pages say so, and offer what makes the pick carry it:
// Global routing (every request through the pick), or the pick as the
// member of a select group one of the rules sends traffic to.

export type WayOut = { kind: 'global' } | { kind: 'member', group: string, member: string }

export interface UnroutedPick {
	id: string
	name: string
	// What carries the traffic instead: the native side's word while
	// connected or restarting, before a connect the group the stored
	// profile sends it to.
	carrier: string
	// Direct routing sends everything past the nodes: no rule is to blame,
	// and only another routing makes the pick carry anything.
	directRouting: boolean
}

// What carries the traffic in the pick's or the chain's place, by name:
// empty when the pick (or the chain's exit) does.
function carrierInstead(): string {
	const ui = useUiStore()
	return useConnectionStateStore().upOrRestarting ? ui.carrierName
		: ui.upcomingCarrier === null ? '' : ui.outboundName(ui.upcomingCarrier)
}

function directRouting(): boolean {
	return useUiStore().carriesDirect && useConnectionChoicesStore().routeMode === 'direct'
}

export function unroutedPick(): UnroutedPick | null {
	const nodes = useNodesStore()
	const id = nodes.selectedNode
	if (id === '' || useChainStore().chainActive) {
		return null
	}
	const carrier = carrierInstead()
	if (carrier === '') {
		return null
	}
	const name = id === AUTOMATIC_NODE_ID ? useI18nStore().t('nodes.automatic') : nodes.nodes.find(node => node.id === id)?.name ?? ''
	return name === '' ? null : { id, name, carrier, directRouting: directRouting() }
}

// A chain that is on while the rules (or Direct routing) send the traffic
// elsewhere: it carries nothing, as a single pick would not.
export interface UnroutedChain {
	summary: string
	carrier: string
	directRouting: boolean
}

export function unroutedChain(): UnroutedChain | null {
	const chain = useChainStore()
	if (!chain.chainActive) {
		return null
	}
	const carrier = carrierInstead()
	return carrier === '' ? null : { summary: chain.chainSummary, carrier, directRouting: directRouting() }
}

// What the pages say of a pick or a chain that carries nothing.
export function unroutedMessage(unrouted: UnroutedPick | UnroutedChain): Message {
	if ('summary' in unrouted) {
		return unrouted.directRouting
			? keyWithValues('nodes.chainDirect', { chain: literal(unrouted.summary) })
			: keyWithValues('nodes.chainNotRouted', { chain: literal(unrouted.summary), carrier: literal(unrouted.carrier) })
	}
	return unrouted.directRouting
		? keyWithValues('nodes.pickDirect', { name: literal(unrouted.name) })
		: keyWithValues('nodes.pickNotRouted', { name: literal(unrouted.name), carrier: literal(unrouted.carrier) })
}

// The ways out for the pick, given the subscription's own configuration
// (its groups and rules); a select group that uses the pick already is
// not offered again.
export function pickWayOuts(pick: UnroutedPick, config: Config | null): WayOut[] {
	const ways: WayOut[] = [{ kind: 'global' }]
	const subscriptions = useSubscriptionsStore()
	// In Direct routing no rule runs: a group's member carries nothing either.
	if (config === null || pick.directRouting || pick.id === AUTOMATIC_NODE_ID || subscriptions.profileKind !== 'external') {
		return ways
	}
	const connection = useConnectionStateStore()
	const chosen = useConnectionChoicesStore().cachedGroupChoices()
	const tag = nodeTag(pick.id, true)
	for (const group of ruleSelectGroupsHolding(config, tag)) {
		const now = connection.connected ? connection.groups[group] ?? connection.selections[group] : chosen[group]
		if (now !== tag) {
			ways.push({ kind: 'member', group, member: tag })
		}
	}
	return ways
}

export function wayOutLabel(way: WayOut): Message {
	if (way.kind === 'global') {
		return 'nodes.useGlobalRouting'
	}
	const ui = useUiStore()
	return keyWithValues('nodes.useInGroup', { node: literal(ui.outboundName(way.member)), group: literal(ui.outboundName(way.group)) })
}
