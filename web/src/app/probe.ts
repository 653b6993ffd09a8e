import { onScopeDispose, watch } from 'vue'

import { AUTOMATIC_NODE_ID, nodeTag } from '@/domain/config/selectors'
import { keyWithValues } from '@/domain/i18n/message'
import { mergeReportedDelays } from '@/domain/probe/latency'
import { RunCounter } from '@/domain/probe/runs'
import { bridge } from '@/services/bridge'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useProbeStore } from '@/stores/probe'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { tell } from './notices'

// The probe store's tests with what they change beyond it: the figures go
// to the nodes store, a finished latency test to the activity log, and a
// test refused (another one runs, no profile or no desktop) is told; and
// the automatic group's choice, read while it carries the connection.

export const AUTO_POLL_MS = 5_000

// The latency test of the online nodes (of `ids` only, when given); a
// second press while it runs stops it.
export async function testLatencies(ids?: readonly string[]): Promise<void> {
	const nodes = useNodesStore()
	const outcome = await useProbeStore().testLatencies(ids, (id, measured) => {
		if (measured) {
			nodes.recordLatency(id, measured.delay, measured.coldDelay, measured.warmed)
		} else {
			nodes.forgetLatency(id)
		}
	})
	if (outcome.refused) {
		tell(outcome.refused)
	}
	if (outcome.summary) {
		useLogsStore().addActivity(keyWithValues('log.nodeTest', { summary: outcome.summary }))
	}
}

// One node's test again, unless a test runs.
export async function retestNode(id: string): Promise<void> {
	if (!useProbeStore().testing && id !== AUTOMATIC_NODE_ID) {
		await testLatencies([id])
	}
}

export async function testChain(ids: readonly string[]): Promise<void> {
	const outcome = await useProbeStore().testChain(ids)
	if (outcome.refused) {
		tell(outcome.refused)
	}
}

// While the automatic group carries the connection, its choice and the
// delays it measured are read every few seconds, from the next change of
// the phase, the node or the profile on; the delays fill in the nodes this
// page has not tested itself. Call inside the effect scope that ends with
// the page: the reading stops with it.
export function followAutomaticGroup(): void {
	const connection = useConnectionStateStore()
	const nodes = useNodesStore()
	const probe = useProbeStore()
	const subscriptions = useSubscriptionsStore()
	const runs = new RunCounter()
	let timer: ReturnType<typeof setTimeout> | null = null

	function stop(): void {
		runs.cancel()
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
	}

	async function read(run: number): Promise<void> {
		timer = null
		if (connection.phase !== 'CONNECTED' || nodes.selectedNode !== AUTOMATIC_NODE_ID) {
			return
		}
		const facade = await bridge()
		if (!runs.isCurrent(run)) {
			return
		}
		try {
			const answer = await facade.probe.autoSelection()
			if (!runs.isCurrent(run)) {
				return
			}
			nodes.setAutomaticSelection(answer)
			if (!probe.testing && answer.delays) {
				const external = subscriptions.profileKind === 'external'
				nodes.setLatencies(mergeReportedDelays(nodes.latencies, nodes.nodes, id => nodeTag(id, external), answer.delays,
					id => probe.probeStates.has(id)))
			}
		} catch {
			if (runs.isCurrent(run)) {
				nodes.setAutomaticSelection(null)
			}
		}
		if (runs.isCurrent(run)) {
			timer = setTimeout(() => void read(run), AUTO_POLL_MS)
		}
	}

	watch([() => connection.phase, () => nodes.selectedNode, () => subscriptions.rawProfile], () => {
		stop()
		nodes.setAutomaticSelection(null)
		void read(runs.begin())
	})
	onScopeDispose(stop)
}
