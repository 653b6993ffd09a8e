import { watch } from 'vue'

import { nodeInUse } from '@/domain/config/selectors'
import { normalizeProfile } from '@/domain/subscription/normalize'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'

// The node this page names as in use follows what the running core uses,
// as the native side reports it to every page: a switch made in another
// page shows here at once. While this page's own operation runs it is left
// alone (the operation sets it), and a chain names its own last node. Call
// inside the effect scope that ends with the page.
export function watchNodeInUse(): void {
	const connection = useConnectionStateStore()
	const nodes = useNodesStore()
	const chain = useChainStore()
	const subscriptions = useSubscriptionsStore()
	let parsed: { text: string, config: ReturnType<typeof normalizeProfile>['config'] } | null = null

	watch([() => connection.selections, () => connection.phase, () => connection.busy, () => nodes.nodes, () => subscriptions.rawProfile], () => {
		if (connection.phase !== 'CONNECTED' || connection.busy || chain.chainActive || subscriptions.rawProfile === '') {
			return
		}
		if (parsed?.text !== subscriptions.rawProfile) {
			try {
				parsed = { text: subscriptions.rawProfile, config: normalizeProfile(subscriptions.rawProfile).config }
			} catch {
				return
			}
		}
		const id = nodeInUse(parsed.config, connection.selections, nodes.nodes, subscriptions.profileKind === 'external')
		// The core's own choice, shown: whoever made it has recorded it, and
		// this page's copy of the other choices may be older than theirs.
		if (id !== undefined && id !== nodes.selectedNode) {
			void useConnectionChoicesStore().withPersistSuspended(async () => nodes.chooseNode(id))
		}
	})
}
