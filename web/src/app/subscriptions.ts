import { watch } from 'vue'

import { facilities } from '@/bridge/host'
import { AUTOMATIC_NODE_ID, type Config } from '@/domain/config/selectors'
import { parseDeepLink } from '@/domain/deeplink'
import { keyWithValues, literal, serializeMessage } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { mergeSynced, readLanSyncPayload, syncedActive, syncedChoice, type TakenEntry } from '@/domain/subscription/lanSync'
import { isObject } from '@/domain/isObject'
import { addedNodes, replaceNodes } from '@/domain/subscription/nodeEdit'
import { normalizeProfile, type ProfileNode } from '@/domain/subscription/normalize'
import { autoUpdateDue, sortStoredRecords, type SubscriptionRecord } from '@/domain/subscription/record'
import { typedAddressProblem } from '@/domain/subscription/typedAddress'
import { parseSubscriptionUserinfo } from '@/domain/subscription/userinfo'
import { bridge } from '@/services/bridge'
import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { useAccountStore } from '@/stores/account'
import { useChainStore } from '@/stores/chain'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useProbeStore } from '@/stores/probe'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'
import type { SubscriptionsDocument } from '@/bridge/types'
import { buildNewProfileConfig, connectStored, storeProfile } from './profile'
import { showError, tell } from './notices'

// What is done with subscription profiles: switching the active one (the
// remembered node and chains, fresh probe results, the configuration saved
// and the connection following), adding, refreshing, editing and removing
// them, a deep link's import, a paired device's list, the automatic updates
// of the lists and of the active profile's providers, and showing what
// another page changed. The list and the active one are the native side's:
// every change names the revision this page shows, so a page that is
// behind changes nothing and reads again.

const AUTO_UPDATE_MIN_DELAY_MS = 60_000
// A provider may ask for a very short interval; downloading and converting
// more often than this gains nothing and loads the provider.
const PROVIDER_REFRESH_FLOOR_MS = 5 * 60_000

function nowIso(): string {
	return new Date().toISOString()
}

function newId(): string {
	return crypto.randomUUID()
}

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
async function showNoProfile(): Promise<void> {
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
async function storeList(list: SubscriptionRecord[], storedActive?: string): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	await subscriptions.persistExternal(list)
	subscriptions.setProfiles(list, storedActive)
}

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

// What the add dialog holds when it is sent.
export interface NewProfileForm {
	name: string
	url: string
	file: File | null
	autoUpdateHours: number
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
export async function addExternal(form: NewProfileForm): Promise<AddOutcome> {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	let stored = false
	if (connection.busy) {
		return { stored, added: false, error: '' }
	}
	let name = form.name.trim()
	let url = form.url.trim()
	const file = form.file
	if (!file && /^clash(meta)?:/i.test(url)) {
		const link = parseDeepLink(url)
		if (link?.kind !== 'importUrl') {
			return { stored, added: false, error: 'deepLink.rejected' }
		}
		url = link.url
		name ||= link.name || useI18nStore().t('deepLink.importedName')
	}
	if (!name || (!url && !file)) {
		return { stored, added: false, error: 'subscriptions.formIncomplete' }
	}
	const typedProblem = file ? undefined : typedAddressProblem(url)
	if (typedProblem !== undefined) {
		return { stored, added: false, error: serializeMessage(typedProblem) }
	}
	const twin = file ? undefined : subscriptions.externalProfiles.find(item => item.name === name && item.url === url)
	if (twin) {
		// The same subscription again: what the user wants is a fresh copy of
		// the one in the list, not a second card.
		if (!await confirmations.request({
			title: 'subscriptions.duplicateTitle',
			body: keyWithValues('subscriptions.duplicateBody', { name: literal(name) }),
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
		const source = file
			? { raw: await file.text(), userinfo: null }
			: await (await bridge()).subscription.fetchDetails(url)
		const usage = parseSubscriptionUserinfo(source.userinfo)
		const record: SubscriptionRecord = {
			id: newId(),
			name,
			url: file ? '' : url,
			raw: await subscriptions.normalizeExternalRaw(source.raw),
			sourceRaw: source.raw,
			providerAutoUpdate: true,
			autoUpdateHours: file ? 0 : Number.isFinite(form.autoUpdateHours) ? form.autoUpdateHours : 0,
			updatedAt: nowIso(),
			...(usage ? { usage } : {}),
		}
		// Importing is using: a profile that could not be built (no node its
		// selection reaches, say) is refused here, before anything is stored.
		// The build takes the user's rule sets from the settings store; one
		// that could not be read at start is read again, so that a refusal
		// names what is wrong with the store rather than only that the
		// preferences are missing.
		const customRules = useCustomRulesStore()
		if (facilities.settings && !customRules.ready) {
			await customRules.load()
		}
		buildNewProfileConfig(record)
		if (connection.connected && subscriptions.importRequest === null && !await confirmations.request({
			title: 'confirmation.switchTitle',
			body: keyWithValues('confirmation.switchBody', { name: literal(name) }),
			confirmLabel: 'app.importUse',
		})) {
			return { stored, added: false, error: '' }
		}
		const before = {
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
		stored = true
		subscriptions.tellSkipped()
		subscriptions.finishProfileDialog()
		useUiStore().showPage('sub')
		return { stored, added: true, error: '' }
	} catch (error) {
		return { stored, added: false, error: failureText(error, 'error.importFailed') }
	} finally {
		subscriptions.dropSkipped()
		connection.releaseBusy()
	}
}

// What the subscriptions were before an import stored its record.
interface BeforeAdd {
	list: readonly SubscriptionRecord[]
	active: string
	shown: SubscriptionRecord | undefined
	connected: boolean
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
		const source = record.url
			? await (await bridge()).subscription.fetchDetails(record.url)
			: { raw: record.sourceRaw, userinfo: null }
		const usage = record.url ? parseSubscriptionUserinfo(source.userinfo) : record.usage
		const updated: SubscriptionRecord = {
			...record,
			raw: await subscriptions.normalizeExternalRaw(source.raw),
			sourceRaw: source.raw,
			providerAutoUpdate: true,
			updatedAt: nowIso(),
		}
		if (usage) {
			updated.usage = usage
		} else {
			delete updated.usage
		}
		await storeList(subscriptions.externalProfiles.map(item => item.id === record.id ? updated : item))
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

// Stores an edited record: persisted first, then re-activated when it is
// the active profile. Rejects with a message key; nothing changes then.
async function storeEdited(updated: SubscriptionRecord): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	await storeList(subscriptions.externalProfiles.map(item => item.id === updated.id ? updated : item))
	if (updated.id === subscriptions.activeExternalId && subscriptions.profileKind === 'external') {
		await activateExternal(updated, true)
	}
}

async function withEditable(id: string, edit: (record: SubscriptionRecord) => Promise<SubscriptionRecord>): Promise<void> {
	const connection = useConnectionStateStore()
	if (connection.busy) {
		throw new Error('native.connectionBusy')
	}
	const subscriptions = useSubscriptionsStore()
	const record = subscriptions.externalProfiles.find(item => item.id === id)
	if (!record) {
		throw new Error('error.subscriptionGone')
	}
	await connection.withBusy(async () => {
		try {
			await storeEdited(await edit(record))
			subscriptions.tellSkipped()
		} finally {
			subscriptions.dropSkipped()
		}
	})
}

// A new source text: converted like an import, kept as the source, and
// followed by automatic updates again.
export function saveExternalEdit(id: string, text: string): Promise<void> {
	return withEditable(id, async record => ({
		...record,
		raw: await useSubscriptionsStore().normalizeExternalRaw(text),
		sourceRaw: text,
		providerAutoUpdate: true,
		updatedAt: nowIso(),
	}))
}

// Name, address and automatic update; a changed address is downloaded again.
export function saveExternalInfo(id: string, name: string, url: string, hours: number): Promise<void> {
	const trimmedName = name.trim()
	const trimmedUrl = url.trim()
	if (trimmedName === '') {
		return Promise.reject(new Error('subscriptions.formIncomplete'))
	}
	return withEditable(id, async record => {
		const updated: SubscriptionRecord = {
			...record,
			name: trimmedName,
			url: trimmedUrl,
			autoUpdateHours: trimmedUrl && Number.isFinite(hours) && hours > 0 ? hours : 0,
		}
		if (trimmedUrl !== '' && trimmedUrl !== record.url) {
			const source = await (await bridge()).subscription.fetchDetails(trimmedUrl)
			updated.raw = await useSubscriptionsStore().normalizeExternalRaw(source.raw)
			updated.sourceRaw = source.raw
			updated.providerAutoUpdate = true
			updated.updatedAt = nowIso()
			const usage = parseSubscriptionUserinfo(source.userinfo)
			if (usage) {
				updated.usage = usage
			} else {
				delete updated.usage
			}
		}
		return updated
	})
}

function parsedConfig(record: SubscriptionRecord): Record<string, unknown> {
	let config: unknown
	try {
		config = JSON.parse(record.raw)
	} catch {
		throw new Error('error.subscriptionNotSingBox')
	}
	if (!isObject(config)) {
		throw new Error('error.subscriptionNotSingBox')
	}
	return config
}

// Keeps the listed nodes, adds those of a pasted text, and stops the
// automatic updates of the record: they would bring the deleted nodes back.
export function saveExternalNodes(id: string, kept: readonly string[], pasted: string): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	return withEditable(id, async record => {
		let added: Array<Record<string, unknown>> = []
		if (pasted.trim() !== '') {
			let converted: string
			try {
				converted = await subscriptions.normalizeExternalRaw(pasted)
			} catch (error) {
				throw error instanceof Error && error.message === 'error.subscriptionNoNodes' ? new Error('error.noNodesAdded') : error
			}
			added = addedNodes(converted)
			if (added.length === 0) {
				throw new Error('error.noNodesAdded')
			}
		}
		const config = parsedConfig(record)
		return {
			...record,
			raw: await subscriptions.normalizeExternalRaw(JSON.stringify(replaceNodes(config, kept, added))),
			providerAutoUpdate: false,
			updatedAt: nowIso(),
		}
	})
}

// The profile's own route rules replaced by an edited list. Automatic
// updates stop: they would bring the old rules back.
export function saveExternalRules(id: string, rulesText: string, userRules: unknown[] = []): Promise<void> {
	let rules: unknown
	try {
		rules = JSON.parse(rulesText)
	} catch {
		return Promise.reject(new Error('error.rulesNotJson'))
	}
	if (!Array.isArray(rules)) {
		return Promise.reject(new Error('error.rulesNotArray'))
	}
	return withEditable(id, async record => {
		const config = parsedConfig(record)
		const route = isObject(config.route) ? config.route : {}
		return {
			...record,
			raw: await useSubscriptionsStore().normalizeExternalRaw(JSON.stringify({ ...config, route: { ...route, rules } })),
			userRules,
			providerAutoUpdate: false,
			updatedAt: nowIso(),
		}
	})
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
				taken.push({ entry, raw: await subscriptions.normalizeExternalRaw(entry.content) })
			} catch {
				// One bad entry must not cost the others.
			}
		}
		const list = mergeSynced(subscriptions.externalProfiles, taken, nowIso(), newId)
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

// Automatic updates: one timer for the earliest due record, at least a
// minute ahead, one run at a time; and the provider refresh of the active
// profile: one timer, re-armed when the active record changes and after
// every run. They run from `startSubscriptionUpdates` (inside the
// caller's effect scope, which ends the watchers) until the answered stop.
export function startSubscriptionUpdates(): { schedule(): void, stop(): void } {
	const subscriptions = useSubscriptionsStore()
	let stopped = false
	let autoTimer: ReturnType<typeof setTimeout> | null = null
	let providerTimer: ReturnType<typeof setTimeout> | null = null
	// The provider interval of the last source read: the timer is armed
	// again after every refresh and every change of the record, and a source
	// of a few megabytes takes a while to read.
	const sourceInterval = { source: '', value: Promise.resolve(0) }
	let autoRunning = false

	function scheduleAutoUpdates(): void {
		if (autoTimer !== null) {
			clearTimeout(autoTimer)
			autoTimer = null
		}
		if (stopped || !facilities.core) {
			return
		}
		const due = subscriptions.externalProfiles.map(autoUpdateDue).filter((at): at is number => at !== undefined)
		if (due.length === 0) {
			return
		}
		const delay = Math.max(AUTO_UPDATE_MIN_DELAY_MS, Math.min(...due) - Date.now())
		autoTimer = setTimeout(() => void runAutoUpdates(), delay)
	}

	async function runAutoUpdates(): Promise<void> {
		if (autoRunning) {
			return
		}
		autoRunning = true
		const connection = useConnectionStateStore()
		const logs = useLogsStore()
		try {
			const now = Date.now()
			for (const record of subscriptions.externalProfiles.filter(item => (autoUpdateDue(item) ?? Infinity) <= now)) {
				try {
					const source = await (await bridge()).subscription.fetchDetails(record.url)
					const raw = await subscriptions.normalizeExternalRaw(source.raw, false)
					if (stopped) {
						return
					}
					const current = subscriptions.externalProfiles.find(item => item.id === record.id)
					if (!current || current.updatedAt !== record.updatedAt) {
						continue
					}
					const usage = parseSubscriptionUserinfo(source.userinfo)
					const updated: SubscriptionRecord = { ...current, raw, sourceRaw: source.raw, providerAutoUpdate: true, updatedAt: nowIso() }
					if (usage) {
						updated.usage = usage
					}
					const list = subscriptions.externalProfiles.map(item => item.id === record.id ? updated : item)
					const activeChanged = raw !== current.raw && subscriptions.profileKind === 'external' && record.id === subscriptions.activeExternalId
					if (activeChanged) {
						if (!connection.claimBusy()) {
							continue
						}
						try {
							await storeList(list)
							await activateExternal(updated, true)
						} finally {
							connection.releaseBusy()
						}
					} else {
						await storeList(list)
					}
					logs.addActivity(keyWithValues('log.subscriptionAutoUpdated', { name: literal(record.name) }))
				} catch (error) {
					logs.addActivity(keyWithValues('log.subscriptionAutoUpdateFailed', {
						name: literal(record.name), error: failureText(error, 'error.requestFailed'),
					}))
				}
			}
		} finally {
			autoRunning = false
			scheduleAutoUpdates()
		}
	}

	async function armProviderRefresh(): Promise<void> {
		if (providerTimer !== null) {
			clearTimeout(providerTimer)
			providerTimer = null
		}
		const record = subscriptions.currentExternal
		if (stopped || !facilities.core || !record || record.providerAutoUpdate === false || !record.sourceRaw) {
			return
		}
		const source = record.sourceRaw
		if (source !== sourceInterval.source) {
			sourceInterval.source = source
			sourceInterval.value = import('@/services/yamlWorker')
				.then(({ refreshIntervalAside }) => refreshIntervalAside(source))
				.catch(() => 0)
		}
		const delay = await sourceInterval.value
		if (delay === 0 || stopped || subscriptions.currentExternal?.id !== record.id) {
			return
		}
		if (providerTimer !== null) {
			clearTimeout(providerTimer)
		}
		providerTimer = setTimeout(() => void refreshProviders(), Math.max(PROVIDER_REFRESH_FLOOR_MS, delay))
	}

	async function refreshProviders(): Promise<void> {
		const connection = useConnectionStateStore()
		const record = subscriptions.currentExternal
		try {
			if (!record || !record.sourceRaw || record.providerAutoUpdate === false || connection.busy || subscriptions.profileKind !== 'external') {
				return
			}
			const raw = await subscriptions.normalizeExternalRaw(record.sourceRaw, false)
			if (stopped || subscriptions.currentExternal?.id !== record.id || raw === record.raw || !connection.claimBusy()) {
				return
			}
			try {
				const updated = { ...record, raw, updatedAt: nowIso() }
				await storeList(subscriptions.externalProfiles.map(item => item.id === record.id ? updated : item))
				await activateExternal(updated, true)
			} finally {
				connection.releaseBusy()
			}
		} catch (error) {
			useLogsStore().addActivity(failureText(error, 'error.requestFailed'))
		} finally {
			void armProviderRefresh()
		}
	}

	watch(() => subscriptions.externalProfiles, scheduleAutoUpdates)
	watch(() => subscriptions.currentExternal?.id + ':' + subscriptions.currentExternal?.updatedAt, () => void armProviderRefresh())

	return {
		schedule: scheduleAutoUpdates,
		stop() {
			stopped = true
			for (const timer of [autoTimer, providerTimer]) {
				if (timer !== null) {
					clearTimeout(timer)
				}
			}
			autoTimer = null
			providerTimer = null
		},
	}
}
