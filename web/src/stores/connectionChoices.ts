import { defineStore } from 'pinia'
import { computed, nextTick, ref, watch } from 'vue'

import type { RouteMode } from '@/domain/config/builder'
import { AUTOMATIC_NODE_ID, type Config, restoreNodeSelection } from '@/domain/config/selectors'
import { plainCopy } from '@/domain/plainCopy'
import type { ChainGroup, PreferencesV1 } from '@/domain/settings/preferences'
import type { ProfileNode } from '@/domain/subscription/normalize'
import { useAccountStore } from './account'
import { useChainStore } from './chain'
import { useNodesStore } from './nodes'
import { useSubscriptionsStore } from './subscriptions'

// The user's connection choices: the route mode, the two built-in rule
// switches, and per profile the remembered node, chain, chain groups and
// the members chosen for the profile's selector groups.
// What acts on the connection with them (connect, switching, the tray) is
// the app layer's (`@/app/`); it changes these through the small actions
// below, so that pages only ever read them.
// They decide what a connect runs, so the client owns them (the client
// setting "connectionChoices", see ./persist): every page shows the same,
// and a change another page stored reaches the node, chain and chain groups
// this page shows for the active profile.

const ROUTE_MODES: readonly RouteMode[] = ['rule', 'global', 'direct']

export type RuleSwitch = 'chinaGeosite' | 'adBlock'

export const useConnectionChoicesStore = defineStore('connectionChoices', () => {
	const nodesStore = useNodesStore()
	const chainStore = useChainStore()

	const routeMode = ref<RouteMode>('rule')
	const chinaGeosite = ref(true)
	const adBlock = ref(false)
	const selectedNodes = ref<Record<string, string>>({})
	const chains = ref<Record<string, string[]>>({})
	const chainGroupsByProfile = ref<Record<string, ChainGroup[]>>({})
	// Per profile, the member the user chose for its selector groups.
	const groupChoices = ref<Record<string, Record<string, string>>>({})
	const started = ref(false)

	let persistSuspended = 0

	const profileKey = computed(() => {
		const subscriptions = useSubscriptionsStore()
		if (subscriptions.profileKind === 'external') {
			return subscriptions.activeExternalId
		}
		const account = useAccountStore()
		return `velmora:${account.baseUrl}:${account.email}`
	})

	function assignRouteMode(mode: RouteMode): void {
		routeMode.value = mode
	}

	function assignRuleSwitch(name: RuleSwitch, value: boolean): void {
		const target = name === 'chinaGeosite' ? chinaGeosite : adBlock
		target.value = value
	}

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

	function cachedGroupChoices(): Record<string, string> {
		return { ...groupChoices.value[profileKey.value] }
	}

	// `member` undefined forgets the choice.
	function chooseGroupMember(group: string, member: string | undefined): void {
		const key = profileKey.value
		const { [group]: _before, ...others } = groupChoices.value[key] ?? {}
		groupChoices.value = { ...groupChoices.value, [key]: member === undefined ? others : { ...others, [group]: member } }
	}

	function dropSelectedNode(key: string): void {
		const drop = <T>(map: Record<string, T>) => Object.fromEntries(Object.entries(map).filter(([name]) => name !== key))
		selectedNodes.value = drop(selectedNodes.value)
		chains.value = drop(chains.value)
		chainGroupsByProfile.value = drop(chainGroupsByProfile.value)
		groupChoices.value = drop(groupChoices.value)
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

	// The client's record replaced what this page held: the active profile's
	// node, chain and chain groups follow it (without being written back).
	function showRemembered(): void {
		if (!started.value) {
			return
		}
		void withPersistSuspended(async () => {
			const nodes = nodesStore.nodes
			const chain = cachedChain(nodes)
			if (chain.join('\n') !== chainStore.chain.join('\n')) {
				chainStore.setChain(chain)
			}
			const groups = cachedChainGroups()
			if (JSON.stringify(groups) !== JSON.stringify(chainStore.chainGroups)) {
				chainStore.setChainGroups(groups)
			}
			const node = cachedNode(nodes, false)
			if (node !== '' && node !== nodesStore.selectedNode) {
				nodesStore.chooseNode(node)
			}
		})
	}

	// The node to select after a profile is activated.
	function restoreSelection(config: Config, nodes: ProfileNode[]): string {
		return restoreNodeSelection(config, cachedNode(nodes, false), nodes, true)
	}

	// -- what the start-up hands in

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

	// Read-only outside: the actions above are the only writers.
	const state: Readonly<{
		routeMode: typeof routeMode
		chinaGeosite: typeof chinaGeosite
		adBlock: typeof adBlock
		selectedNodes: typeof selectedNodes
		chains: typeof chains
		chainGroupsByProfile: typeof chainGroupsByProfile
		groupChoices: typeof groupChoices
		started: typeof started
	}> = { routeMode, chinaGeosite, adBlock, selectedNodes, chains, chainGroupsByProfile, groupChoices, started }

	return Object.assign(state, {
		assignRouteMode, assignRuleSwitch, cachedNode, cachedChain, cachedChainGroups, cachedGroupChoices, chooseGroupMember,
		dropSelectedNode, persistPreferences, showRemembered,
		withPersistSuspended, restoreSelection, markStarted, applyPreferences,
	})
}, {
	persist: {
		pick: ['routeMode', 'chinaGeosite', 'adBlock', 'selectedNodes', 'chains', 'chainGroupsByProfile', 'groupChoices'],
		formerId: 'connection',
		setting: 'connectionChoices',
		adopted: store => (store as unknown as { showRemembered(): void }).showRemembered(),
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
			for (const map of ['selectedNodes', 'chains', 'chainGroupsByProfile', 'groupChoices']) {
				if (typeof saved[map] === 'object' && saved[map] !== null && !Array.isArray(saved[map])) {
					accepted[map] = saved[map]
				}
			}
			return accepted
		},
	},
})
