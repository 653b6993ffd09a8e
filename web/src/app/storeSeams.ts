import { useConnectionStore } from '@/stores/connection'
import { useCustomRulesStore } from '@/stores/customRules'
import { useNetworkCheckStore } from '@/stores/networkCheck'
import { useProbeStore } from '@/stores/probe'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'
import { useUpdateStore } from '@/stores/update'
import { toggle } from './connect'
import { buildProfileConfig } from './profile'
import { commitCustomRuleSets } from './switching'

// Stores that need an operation of this layer (a configuration build, a
// connect) are handed it here, once per application before the start-up
// runs, so that no store imports the layer above it.
export function handStoreSeams(): void {
	const connection = useConnectionStore()
	useSubscriptionsStore().handProfileSeam({
		withPersistSuspended: connection.withPersistSuspended,
		restoreSelection: connection.restoreSelection,
		cachedChain: connection.cachedChain,
		cachedChainGroups: connection.cachedChainGroups,
		dropSelectedNode: connection.dropSelectedNode,
		buildProfileConfig: () => buildProfileConfig(),
		resetProbes: () => useProbeStore().resetForProfile(),
		showSubscriptions: () => {
			useUiStore().tab = 'sub'
		},
	})
	useCustomRulesStore().handCommit(commitCustomRuleSets)
	useUpdateStore().handConnection({ toggle, buildProfileConfig: () => buildProfileConfig() })
	useNetworkCheckStore().handToggle(toggle)
}
