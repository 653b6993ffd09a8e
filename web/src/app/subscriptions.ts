import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import { keyWithValues, literal, serializeMessage } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { mergeSynced, readLanSyncPayload, syncedActive, syncedChoice, type TakenEntry } from '@/domain/subscription/lanSync'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import { bridge } from '@/services/bridge'
import { confirmations } from '@/services/confirmations'
import { useAccountStore } from '@/stores/account'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'
import { showError, tell } from './notices'
import { connectStored, storeProfile } from './profile'
import { checkBuildable, convertedRecord, convertSource, newRecord, nowIso } from './subscriptionConvert'
import { fetchAgain, readNewSource } from './subscriptionFetch'
import { type NewProfileForm, screenForm, twinOf } from './subscriptionScreen'
import { activateExternal, AddFailed, listWith, showNoProfile, storeAdded, storeList } from './subscriptionStore'

// What the user does with subscription profiles: switching the active one,
// adding one (its form screened, its source fetched and converted, the
// record stored and in use), refreshing and removing one, a deep link's
// import and a paired device's list. Each runs the steps of its own files
// in turn under the connection's busy mark; the edits of a stored record
// are in `subscriptionEdits`, the automatic updates in
// `subscriptionUpdates`.

export type { NewProfileForm } from './subscriptionScreen'

export async function selectProfile(record: SubscriptionRecord): Promise<void> {
	const connection = useConnectionStateStore()
	await connection.withBusy(async () => {
		try {
			if (connection.connected && !await confirmations.request({
				title: 'confirmation.switchTitle',
				body: keyWithValues('confirmation.switchBody', { name: literal(record.name) }),
				confirmLabel: 'subscriptions.useSubscription',
			})) {
				return
			}
			await activateExternal(record)
		} catch (error) {
			tell(serializeMessage(keyWithValues('error.subscriptionSwitchFailed', { error: failureText(error, 'error.requestFailed') })))
		}
	})
}

// `stored`: the new profile is in the list (the form is spent); `added`:
// it is the active one too and the subscriptions page is shown; `error`
// holds what stopped it (empty when the user declined or nothing ran).
export interface AddOutcome {
	stored: boolean
	added: boolean
	error: string
}

// Adds a profile from a URL (or a "clash://" import link) or a file and
// makes it the active one. While a deep link's import is offered, it asks
// no second time.
export async function addExternal(sent: NewProfileForm): Promise<AddOutcome> {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	let stored = false
	if (connection.busy) {
		return { stored, added: false, error: '' }
	}
	const screened = screenForm(sent)
	if ('error' in screened) {
		return { stored, added: false, error: screened.error }
	}
	const form = screened.form
	const twin = twinOf(form)
	if (twin) {
		// The same subscription again: what the user wants is a fresh copy of
		// the one in the list, not a second card.
		if (!await confirmations.request({
			title: 'subscriptions.duplicateTitle',
			body: keyWithValues('subscriptions.duplicateBody', { name: literal(form.name) }),
			confirmLabel: 'subscriptions.updateSubscription',
		})) {
			return { stored, added: false, error: '' }
		}
		await refreshExternal(twin, true)
		subscriptions.finishProfileDialog()
		useUiStore().showPage('sub')
		return { stored: true, added: false, error: '' }
	}
	connection.claimBusy()
	try {
		// The address is checked (downloaded, converted, accepted by the
		// core) before anything is asked or changed.
		const record = await newRecord(form, await readNewSource(form.url, form.file))
		await checkBuildable(record)
		if (connection.connected && subscriptions.importRequest === null && !await confirmations.request({
			title: 'confirmation.switchTitle',
			body: keyWithValues('confirmation.switchBody', { name: literal(form.name) }),
			confirmLabel: 'app.importUse',
		})) {
			return { stored, added: false, error: '' }
		}
		await storeAdded(record)
		stored = true
		subscriptions.tellSkipped()
		subscriptions.finishProfileDialog()
		useUiStore().showPage('sub')
		return { stored, added: true, error: '' }
	} catch (error) {
		stored = error instanceof AddFailed && error.stored
		return { stored, added: false, error: failureText(error, 'error.importFailed') }
	} finally {
		subscriptions.dropSkipped()
		connection.releaseBusy()
	}
}

// `confirmed`: the user has said yes to it already (an import of the same
// subscription offered it).
export async function refreshExternal(record: SubscriptionRecord, confirmed = false): Promise<void> {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	if ((!record.url && !record.sourceRaw) || connection.busy) {
		return
	}
	connection.claimBusy()
	try {
		const active = record.id === subscriptions.activeExternalId
		if (!confirmed && connection.connected && active && !await confirmations.request({
			title: 'confirmation.refreshTitle',
			body: 'confirmation.refreshBody',
			confirmLabel: 'subscriptions.updateSubscription',
		})) {
			return
		}
		const updated = await convertedRecord(record, await fetchAgain(record))
		await storeList(listWith(updated))
		if (active) {
			await activateExternal(updated, true)
		}
		tell(serializeMessage(keyWithValues('subscriptions.updatedNamed', { name: literal(record.name) })))
		subscriptions.tellSkipped()
	} catch (error) {
		tell(failureText(error, 'error.requestFailed'))
	} finally {
		subscriptions.dropSkipped()
		connection.releaseBusy()
	}
}

export async function removeExternal(record: SubscriptionRecord): Promise<void> {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	await connection.withBusy(async () => {
		const choices = useConnectionChoicesStore()
		try {
			const active = record.id === subscriptions.activeExternalId
			const accepted = await confirmations.request({
				title: 'confirmation.removeTitle',
				body: keyWithValues('confirmation.removeBody', { name: literal(record.name) }),
				confirmLabel: 'subscriptions.removeSubscription',
				danger: true,
				details: active ? ['confirmation.activeSubscription'] : [],
			})
			if (!accepted) {
				return
			}
			await choices.withPersistSuspended(async () => {
				// The list first: a page that is behind removes nothing, and the
				// native side drops the active id with its record.
				await storeList(subscriptions.externalProfiles.filter(item => item.id !== record.id), active ? '' : undefined)
				if (active) {
					const facade = await bridge()
					if (connection.connected) {
						connection.applySnapshot(await facade.connection.disconnect())
					}
					await facade.profile.clear()
					await showNoProfile()
				}
				choices.dropSelectedNode(record.id)
			})
		} catch (error) {
			tell(serializeMessage(keyWithValues('error.subscriptionRemoveFailed', { error: failureText(error, 'error.requestFailed') })))
		}
	})
}

// The import a deep link offered, accepted in its confirmation.
export async function confirmImport(): Promise<void> {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	const request = subscriptions.importRequest
	if (!request || connection.busy) {
		return
	}
	if ('code' in request && useAccountStore().baseUrl === '') {
		subscriptions.setImportError('error.noServer')
		return
	}
	subscriptions.setImportError('')
	try {
		if ('code' in request) {
			// Without a session the panel cannot redeem codes for this client.
			subscriptions.setImportError('error.noServer')
			return
		}
		const outcome = await addExternal({
			name: request.name || useI18nStore().t('deepLink.importedName'),
			url: request.url,
			file: null,
			autoUpdateHours: 0,
		})
		if (outcome.error !== '') {
			showError('deepLink.importFailed')
		}
	} catch {
		showError('deepLink.importFailed')
	} finally {
		subscriptions.endImport()
	}
}

// Takes over the subscriptions a paired device sent: matching records are
// updated, the others appended; an entry that does not convert is
// skipped. The peer's active profile and node choice follow. Answers the
// number of subscriptions taken over.
export async function applyLanSyncPayload(text: string): Promise<number> {
	const payload = readLanSyncPayload(text)
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	if (connection.busy) {
		throw new Error('native.connectionBusy')
	}
	connection.claimBusy()
	try {
		const taken: TakenEntry[] = []
		for (const entry of payload.entries) {
			try {
				taken.push({ entry, raw: await convertSource(entry.content) })
			} catch {
				// One bad entry must not cost the others.
			}
		}
		const list = mergeSynced(subscriptions.externalProfiles, taken, nowIso(), () => crypto.randomUUID())
		await storeList(list)
		subscriptions.tellSkipped()
		const target = syncedActive(list, payload.selection)
		if (target) {
			const wasConnected = connection.connected
			try {
				await activateExternal(target)
				const nodes = useNodesStore()
				const choice = syncedChoice(payload.selection, nodes.nodes.map(node => node.id), AUTOMATIC_NODE_ID)
				if (choice.node !== undefined) {
					nodes.chooseNode(choice.node)
				}
				useChainStore().setChain(choice.chain)
				const revision = await storeProfile()
				if (wasConnected) {
					await connectStored(revision)
				}
			} catch (error) {
				// The subscriptions are stored; only the switch failed.
				useLogsStore().addActivity(keyWithValues('error.subscriptionSwitchFailed', { error: failureText(error, 'error.requestFailed') }))
			}
		}
		return taken.length
	} finally {
		subscriptions.dropSkipped()
		connection.releaseBusy()
	}
}

// Asks the paired device `fingerprint` for its subscriptions (its user is
// asked on their side) and takes them over; answers how many.
export async function pullLanSync(fingerprint: string): Promise<number> {
	return applyLanSyncPayload(await (await bridge()).lan.syncPull(fingerprint))
}
