import { AUTOMATIC_NODE_ID, type Config } from '@/domain/config/selectors'
import { keyWithValues, literal, serializeMessage } from '@/domain/i18n/message'
import { failureText, hasNativeCause } from '@/domain/nativeError'
import { normalizeProfile, type ProfileNode } from '@/domain/subscription/normalize'
import { sortStoredRecords, type SubscriptionRecord } from '@/domain/subscription/record'
import { bridge } from '@/services/bridge'
import { notifier } from '@/services/notifier'
import { noteRevision } from '@/services/stateDocuments'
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

// An import that failed; `stored`: its record stays in the list all the
// same (what the message says), so that the form is spent.
export class AddFailed extends Error {
	constructor(message: string, readonly stored: boolean) {
		super(message)
	}
}

// What the page showed before an import stored its record.
interface BeforeAdd {
	shown: SubscriptionRecord | undefined
	connected: boolean
}

// Reads the list and the active id again, with their revision, after a
// change refused because another page changed them first. What this page
// shows as in use stays as it is.
async function readListAgain(): Promise<void> {
	const document = await (await bridge()).subscription.load()
	const parsed: unknown = document.data === null ? [] : JSON.parse(document.data)
	const sorted = sortStoredRecords(Array.isArray(parsed) ? parsed : [], document.storedAt ?? null)
	useSubscriptionsStore().takeStoredList(sorted, typeof document.active === 'string' ? document.active : '')
	noteRevision('subscriptions', document.revision)
}

// Runs `step`, and once more on the list as it is now when another page
// changed the subscriptions first: an import's steps add and remove one
// record of their own, whatever else the list holds, so that another
// page's change stops neither the import nor its undoing.
async function onCurrentList<T>(step: () => Promise<T>): Promise<T> {
	try {
		return await step()
	} catch (error) {
		if (!hasNativeCause(error, 'native.stateChanged')) {
			throw error
		}
		await readListAgain()
		return step()
	}
}

// Stores a new record at the end of the list and makes it the one in use:
// the list first (nothing else changed when that fails), then its profile,
// and only then the active id, so that each failure leaves the list, the
// active subscription and the profile the core is given agreeing. When its
// use fails, the import is undone as far as it can be, and what rejects
// says what is in use now. A record already in the list (a step run again
// on a newer list) is not added twice.
export async function storeAdded(record: SubscriptionRecord): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	const connection = useConnectionStateStore()
	const before: BeforeAdd = {
		shown: subscriptions.profileKind === 'external' ? subscriptions.currentExternal : undefined,
		connected: connection.connected,
	}
	await onCurrentList(() => storeList(subscriptions.externalProfiles.some(item => item.id === record.id)
		? [...subscriptions.externalProfiles]
		: [...subscriptions.externalProfiles, record]))
	try {
		if (connection.connected) {
			connection.applySnapshot(await (await bridge()).connection.disconnect())
		}
		const { config, nodes } = normalizeProfile(record.raw)
		await showProfile(record, config, nodes)
		await onCurrentList(() => storeProfile())
		await onCurrentList(() => subscriptions.persistActiveProfile(record.id))
	} catch (error) {
		throw await undoAdd(before, record, error)
	}
	const using = serializeMessage(keyWithValues('subscriptions.nowUsing', { name: literal(record.name) }))
	void notifier.show({ key: `using:${record.id}`, body: useI18nStore().tx(using) })
	useLogsStore().addActivity(keyWithValues('log.subscriptionSwitched', { name: literal(record.name) }))
}

// An import whose use failed after its record was stored (the disk filled
// up, the native side refused the profile): the profile the core is given
// and the one shown go back to what they were, the record leaves the list,
// and a connection the import stopped runs again. Answers the error to
// report: the cause when all of it is undone; else one that says what is
// in use now, as the page shows it (the record kept in the list beside the
// profile in use, or, when even the old profile cannot be stored again,
// the import's record in use after all).
async function undoAdd(before: BeforeAdd, record: SubscriptionRecord, cause: unknown): Promise<AddFailed> {
	const subscriptions = useSubscriptionsStore()
	const connection = useConnectionStateStore()
	const logs = useLogsStore()
	const causeText = failureText(cause, 'error.requestFailed')
	logs.addActivity(keyWithValues('error.subscriptionSwitchFailed', { error: causeText }))
	// The record as the list holds it now, another page may have changed it.
	const shown = before.shown && (subscriptions.externalProfiles.find(item => item.id === before.shown?.id) ?? before.shown)
	if (shown) {
		await adoptExternal(shown)
	} else {
		await showNoProfile()
	}
	if (connection.storedProfile?.subscription === record.id) {
		try {
			if (shown) {
				await onCurrentList(() => storeProfile())
			} else {
				await (await bridge()).profile.clear()
			}
		} catch (error) {
			logs.addActivity(failureText(error, 'error.requestFailed'))
			return await useAfterAll(record, cause)
		}
	}
	let kept = false
	try {
		await onCurrentList(() => storeList(subscriptions.externalProfiles.filter(item => item.id !== record.id)))
	} catch (error) {
		logs.addActivity(failureText(error, 'error.requestFailed'))
		kept = true
	}
	if (shown && before.connected && !connection.connected) {
		try {
			await connectStored(await onCurrentList(() => storeProfile()))
		} catch (error) {
			logs.addActivity(failureText(error, 'error.requestFailed'))
		}
	}
	if (!kept) {
		return new AddFailed(causeText, false)
	}
	const name = literal(record.name)
	return new AddFailed(serializeMessage(shown
		? keyWithValues('subscriptions.addedNotInUse', { name, error: causeText, current: literal(shown.name) })
		: keyWithValues('subscriptions.addedNotInUseNone', { name, error: causeText })), true)
}

// The import's profile is stored and the old one cannot be stored again:
// the import goes on to be in use, so that the list, the active
// subscription and the profile the core is given agree.
async function useAfterAll(record: SubscriptionRecord, cause: unknown): Promise<AddFailed> {
	const causeText = failureText(cause, 'error.requestFailed')
	try {
		const { config, nodes } = normalizeProfile(record.raw)
		await showProfile(record, config, nodes)
		await onCurrentList(() => useSubscriptionsStore().persistActiveProfile(record.id))
	} catch (error) {
		useLogsStore().addActivity(failureText(error, 'error.requestFailed'))
	}
	return new AddFailed(serializeMessage(keyWithValues('subscriptions.addedInUseAnyway', { name: literal(record.name), error: causeText })), true)
}
