import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import type { ChainGroup } from '@/domain/settings/preferences'
import { randomId } from '@/domain/probe/chainGroups'
import { useNodesStore } from './nodes'
import { readOnlyState } from './readOnly'

// The node chain (entry hop first, exit hop last), the saved chains and the
// state of a chain test. The connection choices store keeps chains per profile.

export const useChainStore = defineStore('chain', () => {
	const chain = ref<string[]>([])
	const chainGroups = ref<ChainGroup[]>([])
	const chainTesting = ref(false)
	const chainDelay = ref<number | null>(null)
	const chainError = ref('')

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

	// The state of a chain test, as the probe store runs it.
	function setChainTest(state: { testing?: boolean, delay?: number | null, error?: string }): void {
		if (state.testing !== undefined) {
			chainTesting.value = state.testing
		}
		if (state.delay !== undefined) {
			chainDelay.value = state.delay
		}
		if (state.error !== undefined) {
			chainError.value = state.error
		}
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

	return Object.assign(readOnlyState({ chain, chainGroups, chainTesting, chainDelay, chainError }), {
		chainActive, chainSummary, setChain, setChainGroups, setChainTest, saveChainGroup, deleteChainGroup,
	})
})
