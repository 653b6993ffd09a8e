import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'

import type { AutoSelection } from '@/bridge/types'
import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import type { ProfileNode } from '@/domain/subscription/normalize'
import { readOnlyState } from './readOnly'

// The active profile's nodes, the selected one and what was measured of
// them. The probe store writes the measurements; the nodes page reads them.

export type AutomaticSelection = AutoSelection

export const useNodesStore = defineStore('nodes', () => {
	const nodes = shallowRef<ProfileNode[]>([])
	const selectedNode = ref('')
	const nodeSort = ref<'default' | 'latency'>('default')
	// Delay in ms by node id: measured here, or reported by the automatic group.
	const latencies = shallowRef<ReadonlyMap<string, number>>(new Map())
	// First-request delay (connection set-up included) of the last test.
	const coldLatencies = shallowRef<ReadonlyMap<string, number>>(new Map())
	// Whether the last test completed its second, warm request.
	const warmedLatencies = shallowRef<ReadonlyMap<string, boolean>>(new Map())
	const automaticSelection = ref<AutomaticSelection | null>(null)

	const onlineNodes = computed(() => nodes.value.filter(node => node.agentOnline))
	const selected = computed(() => nodes.value.find(node => node.id === selectedNode.value))
	const isAutomatic = computed(() => selectedNode.value === AUTOMATIC_NODE_ID)

	function setNodes(list: ProfileNode[]): void {
		nodes.value = list
	}

	function chooseNode(id: string): void {
		selectedNode.value = id
	}

	function setNodeSort(sort: 'default' | 'latency'): void {
		nodeSort.value = sort
	}

	// What the automatic group reports: its choice, and the delays it measured.
	function setAutomaticSelection(selection: AutomaticSelection | null): void {
		automaticSelection.value = selection
	}

	function setLatencies(map: ReadonlyMap<string, number>): void {
		latencies.value = map
	}

	function recordLatency(id: string, delay: number, coldDelay: number, warmed: boolean): void {
		latencies.value = new Map(latencies.value).set(id, delay)
		coldLatencies.value = new Map(coldLatencies.value).set(id, coldDelay)
		warmedLatencies.value = new Map(warmedLatencies.value).set(id, warmed)
	}

	function forgetLatency(id: string): void {
		const drop = <T>(map: ReadonlyMap<string, T>) => {
			const copy = new Map(map)
			copy.delete(id)
			return copy
		}
		latencies.value = drop(latencies.value)
		coldLatencies.value = drop(coldLatencies.value)
		warmedLatencies.value = drop(warmedLatencies.value)
	}

	function clearProbeState(): void {
		latencies.value = new Map()
		coldLatencies.value = new Map()
		warmedLatencies.value = new Map()
		automaticSelection.value = null
	}

	return Object.assign(readOnlyState({
		nodes, selectedNode, nodeSort, latencies, coldLatencies, warmedLatencies, automaticSelection,
	}), {
		onlineNodes, selected, isAutomatic, setNodes, chooseNode, setNodeSort, setAutomaticSelection, setLatencies, recordLatency,
		forgetLatency, clearProbeState,
	})
}, {
	persist: {
		pick: ['nodeSort'],
		setting: 'nodeSort',
		restore: saved => saved.nodeSort === 'latency' ? { nodeSort: 'latency' } : {},
	},
})
