import { watch } from 'vue'

import type { UnlistenFn } from '@/bridge/host'
import type { StoredProfile } from '@/bridge/types'
import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import { bridge, configureBridge } from '@/services/bridge'
import { catchUp, followState, resumeReads, type StateAnnouncement } from '@/services/stateDocuments'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { useNodesStore } from '@/stores/nodes'
import { ownedSettings, reloadClientSetting } from '@/stores/persist'
import { useSettingsStore } from '@/stores/settings'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { reloadLocale } from './preferences'
import { applySubscriptionsDocument } from './subscriptionStore'

// What another page changed reaches this one: each document the native
// side owns is read again on its announcement (services/stateDocuments)
// and shown here, but never in the middle of this page's own operation (it
// waits for the busy mark to end). A refused change, and a connection that
// runs another subscription than this page shows, make the page catch up.

// The client settings more than one page shows (the others are each
// page's own business, or read once at start): these, and those the stores
// keep their records in (the user's choices and preferences).
const FOLLOWED_SETTINGS = ['locale', 'networkSecurity', 'appPolicies']

function storedProfileOf(announcement: StateAnnouncement): StoredProfile {
	return {
		revision: announcement.revision,
		subscription: typeof announcement.subscription === 'string' ? announcement.subscription : '',
		node: typeof announcement.node === 'string' ? announcement.node : '',
		carrier: typeof announcement.carrier === 'string' ? announcement.carrier : null,
	}
}

// The node another page stored for the subscription this page shows. It
// is that page's choice, in the client's record already: written back from
// here it would carry this page's older copy of the rest (a chain that
// page has just applied, whose announcement is still on its way).
function showStoredNode(stored: StoredProfile | null): void {
	const nodes = useNodesStore()
	if (stored === null || stored.node === '' || stored.subscription !== useSubscriptionsStore().activeExternalId) {
		return
	}
	const known = stored.node === AUTOMATIC_NODE_ID || nodes.nodes.some(node => node.id === stored.node)
	if (known && stored.node !== nodes.selectedNode && !useChainStore().chainActive) {
		void useConnectionChoicesStore().withPersistSuspended(async () => nodes.chooseNode(stored.node))
	}
}

// Follows the native documents for this page; the unlisteners go with it.
export async function followNativeState(addUnlisten: (unlisten: UnlistenFn) => void): Promise<void> {
	const connection = useConnectionStateStore()
	const idle = () => !connection.busy
	const facade = await bridge()
	configureBridge({ stateChanged: () => void catchUp().catch(() => undefined) })
	const unlisteners = await followState({ listen: facade.state.on, revisions: facade.state.revisions }, {
		subscriptions: {
			ready: idle,
			read: async () => {
				let document
				try {
					document = await facade.subscription.load()
				} catch (error) {
					useSubscriptionsStore().markListUnread()
					throw error
				}
				await applySubscriptionsDocument(document)
			},
		},
		profile: {
			ready: idle,
			read: async announcement => {
				// Only the stored profile is taken from a read: the status line
				// keeps what this page said (a refusal, say).
				connection.noteStoredProfile(announcement !== null
					? storedProfileOf(announcement)
					: (await facade.connection.state()).storedProfile ?? null)
				showStoredNode(connection.storedProfile)
			},
		},
		ruleSets: { ready: idle, read: () => useCustomRulesStore().reload() },
		network: { ready: idle, read: () => useSettingsStore().reloadNetwork() },
		settings: {
			// A choice another page stored changes what this page shows and
			// builds: it waits for this page's own change to end.
			ready: idle,
			read: async announcement => {
				const keys = typeof announcement?.key === 'string' ? [announcement.key] : [...FOLLOWED_SETTINGS, ...ownedSettings()]
				for (const key of keys) {
					if (!await reloadClientSetting(key)) {
						await (key === 'locale' ? reloadLocale() : useSettingsStore().reloadSetting(key))
					}
				}
			},
		},
	})
	unlisteners.forEach(addUnlisten)
}

// Inside the page's effect scope: reads held back for this page's own
// operation run once it is over, and a core that runs another subscription
// than this page shows means the page missed a change.
export function watchStateSync(): void {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	watch(() => connection.busy, busy => {
		if (!busy) {
			resumeReads()
		}
	})
	watch(() => [connection.runningProfile?.subscription, subscriptions.activeExternalId, connection.busy] as const, ([running, shown, busy]) => {
		if (running !== undefined && running !== '' && running !== shown && !busy) {
			void catchUp().catch(() => undefined)
		}
	})
}
