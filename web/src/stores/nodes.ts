import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'

import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import type { ProfileNode } from '@/domain/subscription/normalize'

// The active profile's nodes and the selected one. The Nodes page adds
// probing and sorting on top of this store.

export interface AutomaticSelection {
	tag: string
	delay: number
}

export const useNodesStore = defineStore('nodes', () => {
	const nodes = shallowRef<ProfileNode[]>([])
	const selectedNode = ref('')
	const nodeSort = ref<'default' | 'latency'>('default')
	// Latency in ms by core tag.
	const latencies = shallowRef<ReadonlyMap<string, number>>(new Map())
	const automaticSelection = ref<AutomaticSelection | null>(null)

	const onlineNodes = computed(() => nodes.value.filter(node => node.agentOnline))
	const selected = computed(() => nodes.value.find(node => node.id === selectedNode.value))
	const isAutomatic = computed(() => selectedNode.value === AUTOMATIC_NODE_ID)

	function setNodes(list: ProfileNode[]): void {
		nodes.value = list
	}

	function clearProbeState(): void {
		latencies.value = new Map()
		automaticSelection.value = null
	}

	return { nodes, selectedNode, nodeSort, latencies, automaticSelection, onlineNodes, selected, isAutomatic, setNodes, clearProbeState }
}, {
	persist: {
		pick: ['nodeSort'],
		restore: saved => saved.nodeSort === 'latency' ? { nodeSort: 'latency' } : {},
	},
})
