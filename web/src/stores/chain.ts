import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import type { ChainGroup } from '@/domain/settings/preferences'
import { useNodesStore } from './nodes'

// The node chain (entry hop first, exit hop last) and the saved chains.

export const useChainStore = defineStore('chain', () => {
	const chain = ref<string[]>([])
	const chainGroups = ref<ChainGroup[]>([])

	const chainActive = computed(() => chain.value.length >= 2)
	const chainSummary = computed(() => {
		const nodes = useNodesStore()
		return chain.value.map(id => nodes.nodes.find(node => node.id === id)?.name ?? id).join(' → ')
	})

	return { chain, chainGroups, chainActive, chainSummary }
})
