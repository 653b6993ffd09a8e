import { AUTOMATIC_NODE_ID, type Config } from '@/domain/config/selectors'
import { keyWithValues, literal, serializeMessage } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { normalizeProfile, type ProfileNode } from '@/domain/subscription/normalize'
import { sortStoredRecords, type SubscriptionRecord } from '@/domain/subscription/record'
import { bridge } from '@/services/bridge'
import { notifier } from '@/services/notifier'
import { useAccountStore } from '@/stores/account'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useProbeStore } from '@/stores/probe'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import type { SubscriptionsDocument } from '@/bridge/types'
import { connectStored, storeProfile } from './profile'

// The last step of every subscription operation: the list stored, the
// active subscription stored and shown with its profile, and showing what
// another page changed. The list and the active one are the native side's:
// every change names the revision this page shows, so a page that is
// behind changes nothing and reads again.

// Shows `record` as the active profile: its nodes, the node (`node` when
// it is one of them, else the one remembered) and chains, fresh probe
// results. Saves nothing.
async function showProfile(record: SubscriptionRecord, config: Config, nodes: ProfileNode[], node?: string): Promise<void> {
	const choices = useConnectionChoicesStore()
	const nodesStore = useNodesStore()
	const chainStore = useChainStore()
	const named = node !== undefined && (node === AUTOMATIC_NODE_ID || nodes.some(item => item.id === node))
	await choices.withPersistSuspended(async () => {
		useAccountStore().markLocalMode()
		useSubscriptionsStore().showRecord(record)
		nodesStore.setNodes(nodes)
		nodesStore.chooseNode(named ? node : choices.restoreSelection(config, nodes))
		chainStore.setChain(choices.cachedChain(nodes))
		chainStore.setChainGroups(choices.cachedChainGroups())
		useProbeStore().resetForProfile()
		nodesStore.clearProbeState()
	})
}

// The node the stored profile chose for `record`, when it was built from it.
function storedNodeOf(record: SubscriptionRecord): string | undefined {
	const stored = useConnectionStateStore().storedProfile
	return stored !== null && stored.subscription === record.id && stored.node !== '' ? stored.node : undefined
}

// The record becomes the active one as the native side has it: a reload,
// a second page, or another page's switch. Nothing is saved, switched or
// stopped: the profile stored (or running) is the one shown, with its node.
export async function adoptExternal(record: SubscriptionRecord): Promise<void> {
	const { config, nodes } = normalizeProfile(record.raw)
	await showProfile(record, config, nodes, storedNodeOf(record))
}

// No subscription is active (another page removed it): no nodes, no chain.
export async function showNoProfile(): Promise<void> {
	await useConnectionChoicesStore().withPersistSuspended(async () => {
		useProbeStore().resetForProfile()
		useNodesStore().clearProbeState()
		useSubscriptionsStore().clearActive()
		useNodesStore().setNodes([])
		useNodesStore().chooseNode('')
		useChainStore().setChain([])
		useChainStore().setChainGroups([])
	})
}

// The subscriptions as the native side has them now: the list, and the
// active one with its profile when it is another than shown (or its
// configuration changed).
export async function applySubscriptionsDocument(document: SubscriptionsDocument): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	const parsed: unknown = document.data === null ? [] : JSON.parse(document.data)
	const sorted = sortStoredRecords(Array.isArray(parsed) ? parsed : [], document.storedAt ?? null)
	const list = sorted.usable
	const active = typeof document.active === 'string' ? document.active : ''
	subscriptions.takeStoredList(sorted, active)
	const record = list.find(item => item.id === active)
	if (!record) {
		if (subscriptions.profileKind === 'external') {
			await showNoProfile()
		}
		return
	}
	if (subscriptions.profileKind !== 'external' || record.id !== subscriptions.activeExternalId || record.raw !== subscriptions.rawProfile) {
		await adoptExternal(record)
	}
}

// `announce`: the user is told which subscription is now in use when that
// changes; a refresh or an edit of the one in use, and a page restoring it
// at its start, tell nothing of the kind.
export async function activateExternal(record: SubscriptionRecord, reconnect = false, announce = true): Promise<void> {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	const switching = announce && (subscriptions.profileKind !== 'external' || subscriptions.activeExternalId !== record.id)
	const { config, nodes } = normalizeProfile(record.raw)
	// First the native side's choice: a page that is behind is refused here,
	// before it stops anything.
	if (subscriptions.storedActiveId !== record.id) {
		await subscriptions.persistActiveProfile(record.id)
	}
	const wasConnected = connection.connected
	if (wasConnected) {
		connection.applySnapshot(await (await bridge()).connection.disconnect())
	}
	await showProfile(record, config, nodes)
	const revision = await storeProfile()
	if (reconnect && wasConnected) {
		await connectStored(revision)
	}
	// The user's own change: told at once, also while the page is still
	// starting (the connection's status line holds only what a page finds).
	if (switching) {
		const using = serializeMessage(keyWithValues('subscriptions.nowUsing', { name: literal(record.name) }))
		void notifier.show({ key: `using:${record.id}`, body: useI18nStore().tx(using) })
	}
	useLogsStore().addActivity(keyWithValues('log.subscriptionSwitched', { name: literal(record.name) }))
}

// Stores `list` and then shows it.
// `storedActive`: the active id the native side keeps with it, when the
// store changes that (a removed active record leaves none).
export async function storeList(list: SubscriptionRecord[], storedActive?: string): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	await subscriptions.persistExternal(list)
	subscriptions.setProfiles(list, storedActive)
}

// The list as shown with `updated` in place of the record of its id.
export function listWith(updated: SubscriptionRecord): SubscriptionRecord[] {
	return useSubscriptionsStore().externalProfiles.map(item => item.id === updated.id ? updated : item)
}

// What the subscriptions were before an import stored its record.
interface BeforeAdd {
	list: readonly SubscriptionRecord[]
	active: string
	shown: SubscriptionRecord | undefined
	connected: boolean
}

// Stores a new record at the end of the list and makes it the active one.
// When its use fails, what the import changed is undone and the failure
// passed on.
export async function storeAdded(record: SubscriptionRecord): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	const connection = useConnectionStateStore()
	const before: BeforeAdd = {
		list: subscriptions.externalProfiles,
		active: subscriptions.storedActiveId,
		shown: subscriptions.profileKind === 'external' ? subscriptions.currentExternal : undefined,
		connected: connection.connected,
	}
	await storeList([...subscriptions.externalProfiles, record])
	try {
		await activateExternal(record)
	} catch (error) {
		await undoAdd(before, error)
		throw error
	}
}

// An import whose use failed after its record was stored (another page
// changed the list in between, the native side refused the profile): the
// list, the active subscription and the profile shown go back to what they
// were, and a connection the switch stopped runs again, so that nothing of
// the import is left. What cannot be undone is logged beside the failure.
async function undoAdd(before: BeforeAdd, cause: unknown): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	const connection = useConnectionStateStore()
	const logs = useLogsStore()
	logs.addActivity(keyWithValues('error.subscriptionSwitchFailed', { error: failureText(cause, 'error.requestFailed') }))
	try {
		await storeList([...before.list])
		if (subscriptions.storedActiveId !== before.active) {
			await subscriptions.persistActiveProfile(before.active)
		}
		if (before.shown) {
			await adoptExternal(before.shown)
			if (before.connected && !connection.connected) {
				await connectStored(await storeProfile())
			}
		} else {
			await showNoProfile()
		}
	} catch (error) {
		logs.addActivity(failureText(error, 'error.requestFailed'))
	}
}
