import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import type { ChainGroup } from '@/domain/settings/preferences'
import { randomId } from '@/domain/probe/chainGroups'
import { useNodesStore } from './nodes'
import { readOnlyState } from './readOnly'

// The node chain (entry hop first, exit hop last) and the saved chains. The
// connection choices store keeps chains per profile; a chain test is the
// probe store's.

export const useChainStore = defineStore('chain', () => {
	const chain = ref<string[]>([])
	const chainGroups = ref<ChainGroup[]>([])

	const chainActive = computed(() => chain.value.length >= 2)
	const chainSummary = computed(() => {
		const nodes = useNodesStore()
		return chain.value.map(id => nodes.nodes.find(node => node.id === id)?.name ?? id).join(' → ')
	})

	function setChain(list: readonly string[]): void {
		chain.value = [...list]
	}

	function setChainGroups(list: ChainGroup[]): void {
		chainGroups.value = list
	}

	// Keeps `id` when a saved chain has it, else makes a new one.
	function saveChainGroup(name: string, nodes: readonly string[], id?: string): string {
		const existing = id ? chainGroups.value.find(group => group.id === id) : undefined
		if (existing) {
			chainGroups.value = chainGroups.value.map(group => group === existing ? { ...group, name, nodes: [...nodes] } : group)
			return existing.id
		}
		const fresh = { id: randomId(Date.now()), name, nodes: [...nodes] }
		chainGroups.value = [...chainGroups.value, fresh]
		return fresh.id
	}

	function deleteChainGroup(id: string): void {
		chainGroups.value = chainGroups.value.filter(group => group.id !== id)
	}

	return Object.assign(readOnlyState({ chain, chainGroups }), {
		chainActive, chainSummary, setChain, setChainGroups, saveChainGroup, deleteChainGroup,
	})
})
