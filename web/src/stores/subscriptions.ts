import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'

import { isNative } from '@/bridge/host'
import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import { isImportableUrl, parseDeepLink } from '@/domain/deeplink'
import type { Config } from '@/domain/config/selectors'
import type { ChainGroup } from '@/domain/settings/preferences'
import { keyWithValues, literal, serializeMessage } from '@/domain/i18n/message'
import { mergeSynced, readLanSyncPayload, syncedActive, syncedChoice, type TakenEntry } from '@/domain/subscription/lanSync'
import { isMapping } from '@/domain/subscription/mapping'
import { addedNodes, replaceNodes } from '@/domain/subscription/nodeEdit'
import { normalizeProfile, type ProfileNode } from '@/domain/subscription/normalize'
import {
	autoUpdateDue,
	buildLanSyncPayload as buildPayload,
	type SubscriptionRecord,
} from '@/domain/subscription/record'
import { parseSubscriptionUserinfo, subscriptionHost } from '@/domain/subscription/userinfo'
import { bridge } from '@/services/bridge'
import { saveClientSetting } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { useAccountStore } from './account'
import { useChainStore } from './chain'
import { useCoreStore } from './core'
import { useI18nStore } from './i18n'
import { useLogsStore } from './logs'
import { useNodesStore } from './nodes'

// The user's subscription profiles, the active one and its configuration
// text, and every operation on them. The list is stored whole in
// "subscriptions.json" through the native side.

export const AUTO_UPDATE_MIN_DELAY_MS = 60_000
// A provider may ask for a very short interval; downloading and converting
// more often than this gains nothing and loads the provider.
export const PROVIDER_REFRESH_FLOOR_MS = 5 * 60_000

// What a profile switch needs from above this store: the connection
// store's per-profile memory, the app layer's configuration build, and the
// probe results to forget. The app layer hands it in before the start-up
// runs (`handStoreSeams`), so that this store never imports either.
export interface ProfileSeam {
	withPersistSuspended<T>(operation: () => Promise<T>): Promise<T>
	restoreSelection(config: Config, nodes: ProfileNode[]): string
	cachedChain(nodes: ProfileNode[]): string[]
	cachedChainGroups(): ChainGroup[]
	dropSelectedNode(key: string): void
	buildProfileConfig(): string
	resetProbes(): void
	// Brings the subscriptions page forward after an import.
	showSubscriptions(): void
}

export type ImportRequest = { code: string } | { url: string, name: string }

function nowIso(): string {
	return new Date().toISOString()
}

function newId(): string {
	return crypto.randomUUID()
}

export const useSubscriptionsStore = defineStore('subscriptions', () => {
	const externalProfiles = ref<SubscriptionRecord[]>([])
	const activeExternalId = ref('')
	const newProfileName = ref('')
	const newProfileUrl = ref('')
	const newProfileAutoUpdateHours = ref(0)
	const selectedFile = shallowRef<File | null>(null)
	const subUrl = ref('')
	const rawProfile = ref('')
	const profileKind = ref<'external' | 'velmora'>('velmora')
	const profileError = ref('')
	const importError = ref('')
	const importRequest = ref<ImportRequest | null>(null)
	const profileDialogOpen = ref(false)
	let disposed = false
	let autoTimer: ReturnType<typeof setTimeout> | null = null
	let providerTimer: ReturnType<typeof setTimeout> | null = null
	let autoRunning = false
	let seam: ProfileSeam | null = null

	function profileSeam(): ProfileSeam {
		if (seam === null) {
			throw new Error('error.requestFailed')
		}
		return seam
	}

	function handProfileSeam(handed: ProfileSeam): void {
		seam = handed
	}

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

	async function normalizeExternalRaw(text: string, notify = true): Promise<string> {
		const facade = await bridge()
		// The import pipeline (with its YAML reader) loads on first use.
		const { importSubscriptionText } = await import('@/domain/subscription/importText')
		const config = await importSubscriptionText(text, {
			convertNodes: raw => facade.subscription.convert(raw),
			loadProvider: request => facade.subscription.fetchProvider(request.url, request.headers, request.interval,
				notify, request.format ?? '', request.behavior ?? '', request.sizeLimit ?? 0),
			onSkipped: names => {
				if (notify) {
					const message = keyWithValues('subscriptions.skippedSsrNodes', { count: names.length, names: literal(names.join('、')) })
					useLogsStore().addActivity(message)
					void notifier.show({ body: useI18nStore().t(message) })
				}
			},
		})
		await facade.subscription.validate(config)
		return config
	}

	async function persistExternal(list: SubscriptionRecord[] = externalProfiles.value): Promise<void> {
		await (await bridge()).subscription.save(JSON.stringify(list))
	}

	async function persistActiveProfile(id: string): Promise<void> {
		await saveClientSetting('activeSubscriptionId', id)
	}

	// Shows `record` as the active profile: its nodes, the remembered node
	// and chains, fresh probe results. Saves nothing.
	async function showProfile(record: SubscriptionRecord, config: Config, nodes: ProfileNode[]): Promise<void> {
		const connection = profileSeam()
		const nodesStore = useNodesStore()
		const chainStore = useChainStore()
		await connection.withPersistSuspended(async () => {
			useAccountStore().localMode = true
			profileKind.value = 'external'
			activeExternalId.value = record.id
			rawProfile.value = record.raw
			subUrl.value = record.url
			nodesStore.setNodes(nodes)
			nodesStore.selectedNode = connection.restoreSelection(config, nodes)
			chainStore.chain = connection.cachedChain(nodes)
			chainStore.chainGroups = connection.cachedChainGroups()
			connection.resetProbes()
		})
	}

	// Start-up with a connection the native side already runs (a reload, a
	// second page): the record becomes the active one as it is. Nothing is
	// saved, switched or stopped: the profile being restored is the one that
	// runs.
	async function adoptExternal(record: SubscriptionRecord): Promise<void> {
		const { config, nodes } = normalizeProfile(record.raw)
		await showProfile(record, config, nodes)
	}

	async function activateExternal(record: SubscriptionRecord, reconnect = false): Promise<void> {
		const core = useCoreStore()
		const { config, nodes } = normalizeProfile(record.raw)
		const wasConnected = core.connected
		if (wasConnected) {
			core.applySnapshot(await (await bridge()).connection.disconnect())
		}
		await showProfile(record, config, nodes)
		await (await bridge()).profile.save(profileSeam().buildProfileConfig())
		await persistActiveProfile(record.id)
		if (reconnect && wasConnected) {
			core.applySnapshot(await (await bridge()).connection.connect(core.connectionMode))
		}
		core.message = serializeMessage(keyWithValues('subscriptions.nowUsing', { name: literal(record.name) }))
		useLogsStore().addActivity(keyWithValues('log.subscriptionSwitched', { name: literal(record.name) }))
	}

	async function selectProfile(record: SubscriptionRecord): Promise<void> {
		const core = useCoreStore()
		await core.withBusy(async () => {
			try {
				if (core.connected && !await confirmations.request({
					title: 'confirmation.switchTitle',
					body: keyWithValues('confirmation.switchBody', { name: literal(record.name) }),
					confirmLabel: 'subscriptions.useSubscription',
				})) {
					return
				}
				await activateExternal(record)
			} catch (error) {
				core.message = serializeMessage(keyWithValues('error.subscriptionSwitchFailed', { error: core.failure(error, 'error.requestFailed') }))
			}
		})
	}

	function resetProfileDialog(): void {
		newProfileName.value = ''
		newProfileUrl.value = ''
		newProfileAutoUpdateHours.value = 0
		selectedFile.value = null
		profileError.value = ''
	}

	function openProfileDialog(): void {
		profileError.value = ''
		profileDialogOpen.value = true
	}

	function closeProfileDialog(): void {
		if (useCoreStore().busy) {
			return
		}
		profileDialogOpen.value = false
		resetProfileDialog()
	}

	function chooseFile(file: File | null): void {
		selectedFile.value = file
	}

	async function addExternal(): Promise<void> {
		const core = useCoreStore()
		if (core.busy) {
			return
		}
		let name = newProfileName.value.trim()
		let url = newProfileUrl.value.trim()
		const file = selectedFile.value
		if (!file && /^clash(meta)?:/i.test(url)) {
			const link = parseDeepLink(url)
			if (link?.kind !== 'importUrl') {
				profileError.value = 'deepLink.rejected'
				return
			}
			url = link.url
			name ||= link.name || useI18nStore().t('deepLink.importedName')
		}
		if (!name || (!url && !file)) {
			profileError.value = 'subscriptions.formIncomplete'
			return
		}
		core.busy = true
		profileError.value = ''
		try {
			if (core.connected && importRequest.value === null && !await confirmations.request({
				title: 'confirmation.switchTitle',
				body: keyWithValues('confirmation.switchBody', { name: literal(name) }),
				confirmLabel: 'app.importUse',
			})) {
				return
			}
			const source = file
				? { raw: await file.text(), userinfo: null }
				: await (await bridge()).subscription.fetchDetails(url)
			const usage = parseSubscriptionUserinfo(source.userinfo)
			const record: SubscriptionRecord = {
				id: newId(),
				name,
				url: file ? '' : url,
				raw: await normalizeExternalRaw(source.raw),
				sourceRaw: source.raw,
				providerAutoUpdate: true,
				autoUpdateHours: file ? 0 : Number.isFinite(newProfileAutoUpdateHours.value) ? newProfileAutoUpdateHours.value : 0,
				updatedAt: nowIso(),
				...(usage ? { usage } : {}),
			}
			const list = [...externalProfiles.value, record]
			await persistExternal(list)
			externalProfiles.value = list
			resetProfileDialog()
			await activateExternal(record)
			profileDialogOpen.value = false
			profileSeam().showSubscriptions()
		} catch (error) {
			profileError.value = core.failure(error, 'error.importFailed')
		} finally {
			core.busy = false
		}
	}

	async function refreshExternal(record: SubscriptionRecord): Promise<void> {
		const core = useCoreStore()
		if ((!record.url && !record.sourceRaw) || core.busy) {
			return
		}
		core.busy = true
		try {
			const active = record.id === activeExternalId.value
			if (core.connected && active && !await confirmations.request({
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
				raw: await normalizeExternalRaw(source.raw),
				sourceRaw: source.raw,
				providerAutoUpdate: true,
				updatedAt: nowIso(),
			}
			if (usage) {
				updated.usage = usage
			} else {
				delete updated.usage
			}
			const list = externalProfiles.value.map(item => item.id === record.id ? updated : item)
			await persistExternal(list)
			externalProfiles.value = list
			if (active) {
				await activateExternal(updated, true)
			}
			core.message = serializeMessage(keyWithValues('subscriptions.updatedNamed', { name: literal(record.name) }))
		} catch (error) {
			core.message = core.failure(error, 'error.requestFailed')
		} finally {
			core.busy = false
		}
	}

	// Stores an edited record: persisted first, then re-activated when it is
	// the active profile. Rejects with a message key; nothing changes then.
	async function storeEdited(updated: SubscriptionRecord): Promise<void> {
		const list = externalProfiles.value.map(item => item.id === updated.id ? updated : item)
		await persistExternal(list)
		externalProfiles.value = list
		if (updated.id === activeExternalId.value && profileKind.value === 'external') {
			await activateExternal(updated, true)
		}
	}

	async function withEditable(id: string, edit: (record: SubscriptionRecord) => Promise<SubscriptionRecord>): Promise<void> {
		const core = useCoreStore()
		if (core.busy) {
			throw new Error('native.connectionBusy')
		}
		const record = externalProfiles.value.find(item => item.id === id)
		if (!record) {
			throw new Error('error.subscriptionGone')
		}
		await core.withBusy(async () => storeEdited(await edit(record)))
	}

	// A new source text: converted like an import, kept as the source, and
	// followed by automatic updates again.
	function saveExternalEdit(id: string, text: string): Promise<void> {
		return withEditable(id, async record => ({
			...record,
			raw: await normalizeExternalRaw(text),
			sourceRaw: text,
			providerAutoUpdate: true,
			updatedAt: nowIso(),
		}))
	}

	// Name, address and automatic update; a changed address is downloaded again.
	function saveExternalInfo(id: string, name: string, url: string, hours: number): Promise<void> {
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
				updated.raw = await normalizeExternalRaw(source.raw)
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

	// Keeps the listed nodes, adds those of a pasted text, and stops the
	// automatic updates of the record: they would bring the deleted nodes back.
	function saveExternalNodes(id: string, kept: readonly string[], pasted: string): Promise<void> {
		return withEditable(id, async record => {
			let added: Array<Record<string, unknown>> = []
			if (pasted.trim() !== '') {
				let converted: string
				try {
					converted = await normalizeExternalRaw(pasted)
				} catch (error) {
					throw error instanceof Error && error.message === 'error.subscriptionNoNodes' ? new Error('error.noNodesAdded') : error
				}
				added = addedNodes(converted)
				if (added.length === 0) {
					throw new Error('error.noNodesAdded')
				}
			}
			let config: unknown
			try {
				config = JSON.parse(record.raw)
			} catch {
				throw new Error('error.subscriptionNotSingBox')
			}
			if (!isMapping(config)) {
				throw new Error('error.subscriptionNotSingBox')
			}
			return {
				...record,
				raw: await normalizeExternalRaw(JSON.stringify(replaceNodes(config, kept, added))),
				providerAutoUpdate: false,
				updatedAt: nowIso(),
			}
		})
	}

	// The profile's own route rules replaced by an edited list. Automatic
	// updates stop: they would bring the old rules back.
	function saveExternalRules(id: string, rulesText: string, userRules: unknown[] = []): Promise<void> {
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
			let config: unknown
			try {
				config = JSON.parse(record.raw)
			} catch {
				throw new Error('error.subscriptionNotSingBox')
			}
			if (!isMapping(config)) {
				throw new Error('error.subscriptionNotSingBox')
			}
			const route = isMapping(config.route) ? config.route : {}
			return {
				...record,
				raw: await normalizeExternalRaw(JSON.stringify({ ...config, route: { ...route, rules } })),
				userRules,
				providerAutoUpdate: false,
				updatedAt: nowIso(),
			}
		})
	}

	async function removeExternal(record: SubscriptionRecord): Promise<void> {
		const core = useCoreStore()
		await core.withBusy(async () => {
			const connection = profileSeam()
			try {
				const active = record.id === activeExternalId.value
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
				await connection.withPersistSuspended(async () => {
					if (active) {
						const facade = await bridge()
						if (core.connected) {
							core.applySnapshot(await facade.connection.disconnect())
						}
						await facade.profile.clear()
						connection.resetProbes()
						await persistActiveProfile('')
						activeExternalId.value = ''
						rawProfile.value = ''
						subUrl.value = ''
						useNodesStore().setNodes([])
						useNodesStore().selectedNode = ''
						useChainStore().chain = []
						useChainStore().chainGroups = []
						profileKind.value = 'velmora'
					}
					const list = externalProfiles.value.filter(item => item.id !== record.id)
					await persistExternal(list)
					externalProfiles.value = list
					connection.dropSelectedNode(record.id)
				})
			} catch (error) {
				core.message = serializeMessage(keyWithValues('error.subscriptionRemoveFailed', { error: core.failure(error, 'error.requestFailed') }))
			}
		})
	}

	function dismissImport(): void {
		if (useCoreStore().busy) {
			return
		}
		importRequest.value = null
		importError.value = ''
	}

	async function confirmImport(): Promise<void> {
		const core = useCoreStore()
		const request = importRequest.value
		if (!request || core.busy) {
			return
		}
		if ('code' in request && useAccountStore().baseUrl === '') {
			importError.value = 'error.noServer'
			return
		}
		importError.value = ''
		try {
			if ('code' in request) {
				// Without a session the panel cannot redeem codes for this client.
				importError.value = 'error.noServer'
				return
			}
			newProfileName.value = request.name || useI18nStore().t('deepLink.importedName')
			newProfileUrl.value = request.url
			selectedFile.value = null
			await addExternal()
			if (profileError.value !== '') {
				newProfileName.value = ''
				newProfileUrl.value = ''
				core.showError('deepLink.importFailed')
			}
		} catch {
			core.showError('deepLink.importFailed')
		} finally {
			importRequest.value = null
		}
	}

	function buildLanSyncPayload(): string {
		const nodes = useNodesStore()
		return buildPayload(externalProfiles.value, currentExternal.value, nodes.selectedNode || null, [...useChainStore().chain])
	}

	// Takes over the subscriptions a paired device sent: matching records are
	// updated, the others appended; an entry that does not convert is
	// skipped. The peer's active profile and node choice follow. Answers the
	// number of subscriptions taken over.
	async function applyLanSyncPayload(text: string): Promise<number> {
		const payload = readLanSyncPayload(text)
		const core = useCoreStore()
		if (core.busy) {
			throw new Error('native.connectionBusy')
		}
		core.busy = true
		try {
			const taken: TakenEntry[] = []
			for (const entry of payload.entries) {
				try {
					taken.push({ entry, raw: await normalizeExternalRaw(entry.content) })
				} catch {
					// One bad entry must not cost the others.
				}
			}
			const list = mergeSynced(externalProfiles.value, taken, nowIso(), newId)
			await persistExternal(list)
			externalProfiles.value = list
			const target = syncedActive(list, payload.selection)
			if (target) {
				const wasConnected = core.connected
				try {
					await activateExternal(target)
					const nodes = useNodesStore()
					const choice = syncedChoice(payload.selection, nodes.nodes.map(node => node.id), AUTOMATIC_NODE_ID)
					if (choice.node !== undefined) {
						nodes.selectedNode = choice.node
					}
					useChainStore().chain = choice.chain
					await (await bridge()).profile.save(profileSeam().buildProfileConfig())
					if (wasConnected) {
						core.applySnapshot(await (await bridge()).connection.connect(core.connectionMode))
					}
				} catch (error) {
					// The subscriptions are stored; only the switch failed.
					useLogsStore().addActivity(keyWithValues('error.subscriptionSwitchFailed', { error: core.failure(error, 'error.requestFailed') }))
				}
			}
			return taken.length
		} finally {
			core.busy = false
		}
	}

	// Automatic updates: one timer for the earliest due record, at least a
	// minute ahead; one run at a time.
	function scheduleAutoUpdates(): void {
		if (autoTimer !== null) {
			clearTimeout(autoTimer)
			autoTimer = null
		}
		if (disposed || !isNative) {
			return
		}
		const due = externalProfiles.value.map(autoUpdateDue).filter((at): at is number => at !== undefined)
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
		const core = useCoreStore()
		const logs = useLogsStore()
		try {
			const now = Date.now()
			for (const record of externalProfiles.value.filter(item => (autoUpdateDue(item) ?? Infinity) <= now)) {
				try {
					const source = await (await bridge()).subscription.fetchDetails(record.url)
					const raw = await normalizeExternalRaw(source.raw, false)
					if (disposed) {
						return
					}
					const current = externalProfiles.value.find(item => item.id === record.id)
					if (!current || current.updatedAt !== record.updatedAt) {
						continue
					}
					const usage = parseSubscriptionUserinfo(source.userinfo)
					const updated: SubscriptionRecord = { ...current, raw, sourceRaw: source.raw, providerAutoUpdate: true, updatedAt: nowIso() }
					if (usage) {
						updated.usage = usage
					}
					const list = externalProfiles.value.map(item => item.id === record.id ? updated : item)
					const activeChanged = raw !== current.raw && profileKind.value === 'external' && record.id === activeExternalId.value
					if (activeChanged) {
						if (core.busy) {
							continue
						}
						core.busy = true
						try {
							await persistExternal(list)
							externalProfiles.value = list
							await activateExternal(updated, true)
						} finally {
							core.busy = false
						}
					} else {
						await persistExternal(list)
						externalProfiles.value = list
					}
					logs.addActivity(keyWithValues('log.subscriptionAutoUpdated', { name: literal(record.name) }))
				} catch (error) {
					logs.addActivity(keyWithValues('log.subscriptionAutoUpdateFailed', {
						name: literal(record.name), error: core.failure(error, 'error.requestFailed'),
					}))
				}
			}
		} finally {
			autoRunning = false
			scheduleAutoUpdates()
		}
	}

	// The provider refresh of the active profile: one timer, re-armed when
	// the active record changes and after every run.
	async function armProviderRefresh(): Promise<void> {
		if (providerTimer !== null) {
			clearTimeout(providerTimer)
			providerTimer = null
		}
		const record = currentExternal.value
		if (disposed || !isNative || !record || record.providerAutoUpdate === false || !record.sourceRaw) {
			return
		}
		const { providerRefreshInterval } = await import('@/domain/subscription/refreshInterval')
		const interval = providerRefreshInterval(record.sourceRaw)
		if (interval === 0 || currentExternal.value?.id !== record.id) {
			return
		}
		if (providerTimer !== null) {
			clearTimeout(providerTimer)
		}
		providerTimer = setTimeout(() => void refreshProviders(), Math.max(PROVIDER_REFRESH_FLOOR_MS, interval))
	}

	async function refreshProviders(): Promise<void> {
		const core = useCoreStore()
		const record = currentExternal.value
		try {
			if (!record || !record.sourceRaw || record.providerAutoUpdate === false || core.busy || profileKind.value !== 'external') {
				return
			}
			const raw = await normalizeExternalRaw(record.sourceRaw, false)
			if (disposed || currentExternal.value?.id !== record.id || raw === record.raw || core.busy) {
				return
			}
			core.busy = true
			try {
				const updated = { ...record, raw, updatedAt: nowIso() }
				const list = externalProfiles.value.map(item => item.id === record.id ? updated : item)
				await persistExternal(list)
				externalProfiles.value = list
				await activateExternal(updated, true)
			} finally {
				core.busy = false
			}
		} catch (error) {
			useLogsStore().addActivity(core.failure(error, 'error.requestFailed'))
		} finally {
			void armProviderRefresh()
		}
	}

	watch(externalProfiles, scheduleAutoUpdates)
	watch(() => currentExternal.value?.id + ':' + currentExternal.value?.updatedAt, () => void armProviderRefresh())

	function dispose(): void {
		disposed = true
		for (const timer of [autoTimer, providerTimer]) {
			if (timer !== null) {
				clearTimeout(timer)
			}
		}
		autoTimer = null
		providerTimer = null
	}

	return {
		externalProfiles, activeExternalId, newProfileName, newProfileUrl, newProfileAutoUpdateHours, selectedFile, subUrl,
		saveExternalEdit, saveExternalInfo, saveExternalNodes, saveExternalRules, applyLanSyncPayload,
		rawProfile, profileKind, profileError, importError, importRequest, profileDialogOpen, currentExternal, importTarget,
		profileLabel, normalizeExternalRaw, persistExternal, persistActiveProfile, activateExternal, adoptExternal, handProfileSeam, selectProfile,
		resetProfileDialog, openProfileDialog, closeProfileDialog, chooseFile, addExternal, refreshExternal, removeExternal,
		dismissImport, confirmImport, buildLanSyncPayload, scheduleAutoUpdates, dispose,
		isImportableUrl, automaticNodeId: AUTOMATIC_NODE_ID,
	}
}, {
	persist: {
		pick: ['activeExternalId'],
		restore: saved => typeof saved.activeExternalId === 'string' ? { activeExternalId: saved.activeExternalId } : {},
	},
})
