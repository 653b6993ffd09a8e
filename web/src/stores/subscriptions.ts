import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import { isImportableUrl } from '@/domain/deeplink'
import { heldBodies, type HeldBodies, withoutKeptBodies } from '@/domain/subscription/keptBodies'
import { buildLanSyncPayload as buildPayload, type StoredRecords, type SubscriptionRecord } from '@/domain/subscription/record'
import { readNodeFaults } from '@/domain/subscription/nodeFaults'
import { type SkipReport, skipNotices } from '@/domain/subscription/skipped'
import { subscriptionHost } from '@/domain/subscription/userinfo'
import { bridge } from '@/services/bridge'
import { notifier } from '@/services/notifier'
import { noteRevision, shownRevision } from '@/services/stateDocuments'
import { useChainStore } from './chain'
import { useConnectionStateStore } from './connectionState'
import { useI18nStore } from './i18n'
import { useLogsStore } from './logs'
import { useNodesStore } from './nodes'
import { readOnlyState } from './readOnly'
import { announceSetAside } from './setAside'

// The user's subscription profiles, the active one and its configuration
// text, the import a deep link offers, and whether the add dialog is open.
// The list and the active id are the native side's (every page shows the
// same): each change is stored there on the revision this page shows, and
// one made on a revision another page has replaced is refused. What
// switches, adds, edits or removes a profile is the app layer's
// (`@/app/subscriptions`): it changes this state through the actions below.

export type ImportRequest = { code: string } | { url: string, name: string }

export const useSubscriptionsStore = defineStore('subscriptions', () => {
	const externalProfiles = ref<SubscriptionRecord[]>([])
	// The active id as the native side stores it (the page shows it once it
	// is in the list).
	const storedActiveId = ref('')
	const activeExternalId = ref('')
	const subUrl = ref('')
	const rawProfile = ref('')
	const profileKind = ref<'external' | 'velmora'>('velmora')
	const importError = ref('')
	const importRequest = ref<ImportRequest | null>(null)
	const profileDialogOpen = ref(false)
	// Whether this page's last read of the stored list failed.
	const listUnread = ref(false)
	// The records of the last list read that no page can use, exactly as
	// stored: the next save keeps them beside the list.
	let unusable: unknown[] = []
	// The texts the native side holds for each record, as this page last
	// read or saved them: a save sends only those that changed.
	let held = new Map<string, HeldBodies>()

	const currentExternal = computed(() => externalProfiles.value.find(record => record.id === activeExternalId.value))
	const importTarget = computed(() => {
		const request = importRequest.value
		if (!request || !('url' in request)) {
			return undefined
		}
		return { name: request.name, host: subscriptionHost(request.url) || request.url }
	})
	const profileLabel = computed(() => profileKind.value === 'external'
		? currentExternal.value?.name ?? 'subscriptions.generic'
		: 'overview.noActiveSubscription')

	// What the imports of one operation left out is told once the operation
	// has stored what they brought (tellSkipped), and never when it failed or
	// was declined (dropSkipped): a refused import has imported nothing.
	let heldSkips: SkipReport[] = []

	// `onSkipped`: learns what the conversion left out, to be kept with
	// the record.
	async function normalizeExternalRaw(text: string, notify = true, onSkipped?: (report: SkipReport) => void): Promise<string> {
		const facade = await bridge()
		// The import pipeline (with its YAML reader) loads on first use.
		const [{ importSubscriptionText }, { readRuleListAside, readYamlAside }] = await Promise.all([
			import('@/domain/subscription/importText'), import('@/services/yamlWorker')])
		let skipped: SkipReport | undefined
		const config = await importSubscriptionText(text, {
			readYaml: readYamlAside,
			readRuleList: readRuleListAside,
			convertNodes: raw => facade.subscription.convert(raw),
			loadProvider: request => facade.subscription.fetchProvider(request.url, request.headers, request.interval,
				notify, request.format ?? '', request.behavior ?? '', request.sizeLimit ?? 0),
			checkNodes: async config => readNodeFaults(await facade.subscription.checkNodes(config)),
			onSkipped: report => {
				skipped = report
			},
		})
		await facade.subscription.validate(config)
		if (skipped) {
			onSkipped?.(skipped)
		}
		if (notify && skipped) {
			heldSkips.push(skipped)
		}
		return config
	}

	function tellSkipped(): void {
		for (const report of heldSkips) {
			const messages = skipNotices(report)
			for (const message of messages) {
				useLogsStore().addActivity(message)
			}
			void notifier.show({ body: messages.map(message => useI18nStore().t(message)).join(' '), stays: true })
		}
		heldSkips = []
	}

	function dropSkipped(): void {
		heldSkips = []
	}

	// Nothing is saved over a stored list this page could not read: what it
	// shows then is not what the file holds. What the list held that the
	// page cannot use goes along, to be kept beside the list.
	async function persistExternal(list: SubscriptionRecord[] = externalProfiles.value): Promise<void> {
		if (listUnread.value) {
			throw new Error('error.subscriptionListUnread')
		}
		const { sent, kept } = withoutKeptBodies(list, held)
		const answer = await (await bridge()).subscription.save(JSON.stringify(sent), shownRevision('subscriptions'), unusable, kept)
		noteRevision('subscriptions', answer.revision)
		held = heldBodies(list)
		unusable = []
		announceSetAside(answer.setAside)
	}

	async function persistActiveProfile(id: string): Promise<void> {
		const { revision } = await (await bridge()).subscription.activate(id, shownRevision('subscriptions'))
		noteRevision('subscriptions', revision)
		storedActiveId.value = id
	}

	// The list as stored (the caller persisted it first, or read it), and
	// the active id stored with it when that was read too.
	function setProfiles(list: SubscriptionRecord[], storedActive?: string): void {
		externalProfiles.value = list
		if (storedActive !== undefined) {
			storedActiveId.value = storedActive
		}
	}

	// The list as this page read it: what it shows, and what it cannot use.
	function takeStoredList(sorted: StoredRecords, storedActive: string): void {
		listUnread.value = false
		held = heldBodies(sorted.usable)
		unusable = sorted.unusable
		setProfiles(sorted.usable, storedActive)
	}

	// This page's read of the list failed: it saves none until one succeeds.
	function markListUnread(): void {
		listUnread.value = true
	}

	// The remembered active id, before the list is read.
	function assignActiveId(id: string): void {
		activeExternalId.value = id
	}

	// `record` as the active profile, its configuration text the one built on.
	function showRecord(record: SubscriptionRecord): void {
		profileKind.value = 'external'
		activeExternalId.value = record.id
		rawProfile.value = record.raw
		subUrl.value = record.url
	}

	function clearActive(): void {
		activeExternalId.value = ''
		rawProfile.value = ''
		subUrl.value = ''
		profileKind.value = 'velmora'
	}

	function openProfileDialog(): void {
		profileDialogOpen.value = true
	}

	// Closes the add dialog; while an operation holds the busy mark it stays.
	function closeProfileDialog(): void {
		if (useConnectionStateStore().busy) {
			return
		}
		profileDialogOpen.value = false
	}

	// The add dialog's profile is in: the dialog closes though the add
	// still holds the busy mark.
	function finishProfileDialog(): void {
		profileDialogOpen.value = false
	}

	// An import a deep link offers: shown in the import confirmation.
	function offerImport(request: ImportRequest): void {
		importError.value = ''
		importRequest.value = request
	}

	function setImportError(key: string): void {
		importError.value = key
	}

	function endImport(): void {
		importRequest.value = null
	}

	function dismissImport(): void {
		if (useConnectionStateStore().busy) {
			return
		}
		importRequest.value = null
		importError.value = ''
	}

	function buildLanSyncPayload(): string {
		const nodes = useNodesStore()
		return buildPayload(externalProfiles.value, currentExternal.value, nodes.selectedNode || null, [...useChainStore().chain])
	}

	return Object.assign(readOnlyState({
		externalProfiles, storedActiveId, activeExternalId, subUrl, rawProfile, profileKind, importError, importRequest, profileDialogOpen,
		listUnread,
	}), {
		currentExternal, importTarget, profileLabel, normalizeExternalRaw, tellSkipped, dropSkipped, persistExternal, persistActiveProfile, setProfiles,
		takeStoredList, markListUnread,
		assignActiveId, showRecord, clearActive, openProfileDialog, closeProfileDialog, finishProfileDialog, offerImport, setImportError, endImport,
		dismissImport, buildLanSyncPayload, isImportableUrl, automaticNodeId: AUTOMATIC_NODE_ID,
	})
}, {
	persist: {
		pick: ['activeExternalId'],
		restore: saved => typeof saved.activeExternalId === 'string' ? { activeExternalId: saved.activeExternalId } : {},
	},
})
