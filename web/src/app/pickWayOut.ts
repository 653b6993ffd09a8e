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
}

export function unroutedPick(): UnroutedPick | null {
	const nodes = useNodesStore()
	const ui = useUiStore()
	const connection = useConnectionStateStore()
	const id = nodes.selectedNode
	if (id === '' || useChainStore().chainActive) {
		return null
	}
	const carrier = connection.upOrRestarting ? ui.carrierName
		: ui.upcomingCarrier === null ? '' : ui.outboundName(ui.upcomingCarrier)
	if (carrier === '') {
		return null
	}
	const name = id === AUTOMATIC_NODE_ID ? useI18nStore().t('nodes.automatic') : nodes.nodes.find(node => node.id === id)?.name ?? ''
	return name === '' ? null : { id, name, carrier }
}

// The ways out for the pick, given the subscription's own configuration
// (its groups and rules); a select group that uses the pick already is
// not offered again.
export function pickWayOuts(pick: UnroutedPick, config: Config | null): WayOut[] {
	const ways: WayOut[] = [{ kind: 'global' }]
	const subscriptions = useSubscriptionsStore()
	if (config === null || pick.id === AUTOMATIC_NODE_ID || subscriptions.profileKind !== 'external') {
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
