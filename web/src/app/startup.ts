import { type EffectScope, effectScope, watch } from 'vue'

import type { UnlistenFn } from '@/bridge/host'
import { facilities, listen } from '@/bridge/host'
import type { TunService } from '@/bridge/tunService'
import type { ConnectionSnapshot } from '@/bridge/types'
import { keyWithValues, serializeMessage } from '@/domain/i18n/message'
import { failureText, hasNativeCause } from '@/domain/nativeError'
import { acceptPreferences, type PreferencesV1, stripSecrets } from '@/domain/settings/preferences'
import {
	acceptBoolean,
	acceptSession,
	acceptText,
	parseLegacyBoolean,
	SettingRejected,
} from '@/domain/settings/rules'
import { sortStoredRecords, type StoredRecords } from '@/domain/subscription/record'
import { acceptDeepLinks } from './deepLinks'
import { watchNodeInUse } from './nodeInUse'
import { followAutomaticGroup } from './probe'
import { reconcileConnectionError, showError, tell, watchConnectionNotices } from './notices'
import { restoreLocale } from './preferences'
import { buildProfileConfig, profileOrigin, readLogs } from './profile'
import { startRuleSetRefresh } from './ruleSets'
import { followNativeState, watchStateSync } from './stateSync'
import { activateExternal, adoptExternal } from './subscriptionStore'
import { startSubscriptionUpdates } from './subscriptionUpdates'
import { createTray, handleTrayAction, type TrayLink } from './tray'
import { attachClientSettings, onClientSettingFailure, readStored } from '@/stores/persist'
import { bridge, configureBridge } from '@/services/bridge'
import {
	clientSettings,
	loadClientSetting,
	setSettingsUsable,
	settingsUsable,
} from '@/services/clientSettings'
import { notifier } from '@/services/notifier'
import { noteRevision, stopFollowingState } from '@/services/stateDocuments'
import { useAccountStore } from '@/stores/account'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useProbeStore } from '@/stores/probe'
import { useSettingsStore } from '@/stores/settings'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useTunService } from '@/stores/tun'
import { phaseLabel, useUiStore } from '@/stores/ui'
import { useUpdateStore } from '@/stores/update'
import { useWindowStore } from '@/stores/window'

// The start-up sequence of the front end, in order: listeners, preferences
// and their one-time migration (the window is revealed as soon as its size
// is known), settings, subscriptions, the active profile, then crash
// recovery runs. It sits above every store (the shell calls `startApp` and
// `stopApp`), so no store imports it back.
//
// A page load never changes what the native side is doing: a reload, or a
// second page of the headless client, finds a connection running and
// adopts it as it is.

const MIGRATED_FLAG = 'velmora.prefs.migrated'
const LEGACY_PREFERENCES = 'velmora.preferences.v1'
export const DEEP_LINK_EVENT = 'deep-link://new-url'

export interface BootstrapHooks {
	tray: { start(): void, sync(): Promise<void> }
	tun: TunService
	applySnapshot(snapshot: ConnectionSnapshot): void
	readLogs(): Promise<void>
	reconcileConnectionError(error: unknown): Promise<void>
	buildProfileConfig(): string
	handleTrayAction(action: string): Promise<void>
	markStarted(): void
	addUnlisten(unlisten: UnlistenFn): void
	applyPreferences(record: PreferencesV1): void
	scheduleAutoUpdates(): void
	startRuleSetRefresh(): void
}

function localStorageText(key: string): string | null {
	try {
		return globalThis.localStorage?.getItem(key) ?? null
	} catch {
		return null
	}
}

function removeLocal(key: string): void {
	try {
		globalThis.localStorage?.removeItem(key)
	} catch {
		// Nothing to clean up then.
	}
}

// The one-time move of the version-1 preferences record into client
// settings, with a read-back check. Answers the record taken, if any.
export async function migratePreferences(): Promise<PreferencesV1 | undefined> {
	const settings = clientSettings()
	try {
		const stored = await settings.get('preferences')
		if (stored !== null && stored !== undefined) {
			const record = acceptPreferences(stored)
			removeLocal(LEGACY_PREFERENCES)
			setSettingsUsable(true)
			return record
		}
		let legacy: PreferencesV1 | undefined
		try {
			const text = localStorageText(LEGACY_PREFERENCES)
			legacy = text === null ? undefined : acceptPreferences(stripSecrets(JSON.parse(text) as Record<string, unknown>))
		} catch {
			legacy = undefined
		}
		if (!legacy) {
			setSettingsUsable(true)
			return undefined
		}
		await settings.set('preferences', legacy)
		const readBack = acceptPreferences(await settings.get('preferences'))
		if (JSON.stringify(readBack) !== JSON.stringify(legacy)) {
			throw new SettingRejected()
		}
		removeLocal(LEGACY_PREFERENCES)
		setSettingsUsable(true)
		return legacy
	} catch (error) {
		setSettingsUsable(false)
		throw error
	}
}

export interface PreferencesOutcome {
	migratedBefore: boolean
	recordTaken: boolean
}

export async function preferencesStep(hooks: BootstrapHooks): Promise<PreferencesOutcome> {
	const outcome: PreferencesOutcome = { migratedBefore: false, recordTaken: false }
	try {
		let flag: unknown = null
		try {
			flag = await clientSettings().get(MIGRATED_FLAG)
		} catch {
			flag = null
		}
		if (flag === true || flag === '1') {
			setSettingsUsable(true)
			outcome.migratedBefore = true
		} else {
			const record = await migratePreferences()
			if (record) {
				outcome.recordTaken = true
				applyPreferences(record, hooks)
			}
			await clientSettings().set(MIGRATED_FLAG, true).catch(() => undefined)
		}
		await useWindowStore().loadRemembered()
		notifier.setEnabled(await loadClientSetting('notifications', true, acceptBoolean, {
			key: 'velmora.notifications',
			parse: parseLegacyBoolean,
		}))
	} catch (error) {
		showError(failureText(error, 'error.preferencesNotSaved'))
	}
	return outcome
}

function applyPreferences(record: PreferencesV1, hooks: BootstrapHooks): void {
	useAccountStore().assignIdentity(record.baseUrl, record.email)
	useConnectionStateStore().assignMode(record.connectionMode)
	hooks.applyPreferences(record)
	useNodesStore().setNodeSort(record.nodeSort)
	useI18nStore().setLocale(record.locale)
	useUiStore().setTheme(record.theme)
	useSettingsStore().setShowTraySpeed(record.showTraySpeed)
	useSubscriptionsStore().assignActiveId(record.activeProfileId)
}

// The stored active id as the subscriptions were read with it (undefined:
// they were not read).
let storedActive: unknown
// Whether the settings store could not say which subscription is active:
// then none is, and none is chosen for the user.
let activeUnknown = false

// Reads "subscriptions.json" and the active id; an older version's list
// kept in the client settings is moved there once, with a read-back check.
async function loadSubscriptionList(): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	const facade = await bridge()
	storedActive = undefined
	activeUnknown = false
	let sorted: StoredRecords
	try {
		const settings = clientSettings()
		let list: unknown[]
		const document = await facade.subscription.load()
		noteRevision('subscriptions', document.revision)
		storedActive = document.active
		if (typeof document.activeError === 'string') {
			activeUnknown = true
			showError(serializeMessage(keyWithValues('subscriptions.settingsUnreadable', { error: document.activeError })))
		}
		const parsed: unknown = document.data === null ? null : JSON.parse(document.data)
		if (Array.isArray(parsed)) {
			list = parsed
			if (settingsUsable() !== false) {
				const old = await settings.get('subscriptions').catch(() => null)
				if (old !== null && old !== undefined) {
					await settings.set('subscriptions', null).catch(() => undefined)
				}
			}
		} else if (parsed !== null) {
			throw new Error('native.subscriptionListInvalid')
		} else {
			if (settingsUsable() === false) {
				throw new SettingRejected()
			}
			const old = await settings.get('subscriptions')
			if (old === null || old === undefined) {
				list = []
			} else if (!Array.isArray(old)) {
				throw new Error('native.subscriptionListInvalid')
			} else {
				const text = JSON.stringify(old)
				noteRevision('subscriptions', (await facade.subscription.save(text, document.revision)).revision)
				if ((await facade.subscription.load()).data !== text) {
					throw new SettingRejected()
				}
				await settings.set('subscriptions', null)
				list = old
			}
		}
		sorted = sortStoredRecords(list, document.storedAt ?? null)
		subscriptions.takeStoredList(sorted, typeof storedActive === 'string' ? storedActive : '')
	} catch (error) {
		subscriptions.markListUnread()
		showError(serializeMessage(keyWithValues('error.subscriptionListFailed', { error: failureText(error, 'error.requestFailed') })))
		return
	}
	// The cleaned list is saved back, what it lost kept beside it; when that
	// fails, the next save of the list carries them along. Another page that
	// started at the same time and cleaned it first is no failure: this page
	// reads what that one stored.
	if (sorted.unusable.length > 0 || sorted.mended) {
		try {
			await subscriptions.persistExternal(sorted.usable)
		} catch (error) {
			if (!hasNativeCause(error, 'native.stateChanged')) {
				showError(failureText(error, 'error.requestFailed'))
			}
		}
	}
}

export async function restoreActiveProfile(outcome: PreferencesOutcome, oldLocalId: string | undefined): Promise<void> {
	const subscriptions = useSubscriptionsStore()
	const connection = useConnectionStateStore()
	try {
		const stored = storedActive === undefined
			? await loadClientSetting<string | null>('activeSubscriptionId', null, acceptText)
			: storedActive === null ? null : acceptText(storedActive)
		const id = activeUnknown ? '' : stored || oldLocalId || subscriptions.activeExternalId || ''
		let record = id ? subscriptions.externalProfiles.find(item => item.id === id) : undefined
		if (!id && !activeUnknown && !outcome.migratedBefore && !outcome.recordTaken) {
			record = subscriptions.externalProfiles[0]
		}
		if (!record) {
			subscriptions.assignActiveId('')
		}
		if (connection.running) {
			// The profile that runs is the one being restored: select it
			// without saving, switching the mode or disconnecting.
			if (record) {
				await adoptExternal(record)
				tell('subscriptions.restored')
			}
			return
		}
		// Another page stored this subscription's profile already: it is
		// shown as stored, and nothing is stored over it.
		const storedProfile = connection.storedProfile
		if (record && storedProfile !== null && storedProfile.subscription === record.id && subscriptions.storedActiveId === record.id) {
			await adoptExternal(record)
			tell('subscriptions.restored')
			return
		}
		if (record) {
			await activateExternal(record, false, false)
			tell('subscriptions.restored')
		}
		await (await bridge()).connection.setMode(connection.connectionMode)
	} catch (error) {
		// Another page restored or switched it meanwhile: this page reads that
		// and shows it (a refused change makes it catch up), nothing failed.
		if (!hasNativeCause(error, 'native.stateChanged')) {
			showError(serializeMessage(keyWithValues('error.restoreFailed', { error: failureText(error, 'error.requestFailed') })))
		}
	}
}

// Resolves once nothing the user started holds the connection.
function whenIdle(connection: ReturnType<typeof useConnectionStateStore>): Promise<void> {
	if (!connection.busy) {
		return Promise.resolve()
	}
	return new Promise(resolve => {
		const stop = watch(() => connection.busy, busy => {
			if (!busy) {
				stop()
				resolve()
			}
		})
	})
}

// Asking whether the last run ended in a crash holds nothing: a click in
// that moment (an import, a connect) is the user's and must not be lost.
// Only a recovery to do takes the core, once what the user started is over.
export async function crashRecovery(hooks: BootstrapHooks): Promise<void> {
	const connection = useConnectionStateStore()
	const logs = useLogsStore()
	let pending: boolean
	try {
		pending = await (await bridge()).desktop.takeCrashRecovery()
	} catch (error) {
		await hooks.reconcileConnectionError(error)
		return
	}
	if (!pending) {
		return
	}
	await whenIdle(connection)
	connection.claimBusy()
	try {
		// A connection that runs (another page's, or one started meanwhile) is
		// never restarted or stopped from here.
		if (useSubscriptionsStore().rawProfile === '' || useNodesStore().selectedNode === '' || connection.running) {
			tell('recovery.profileUnavailable')
			return
		}
		if (connection.connectionMode === 'tun' && !(await hooks.tun.refresh()).ready) {
			tell('recovery.tunUnavailable')
			return
		}
		tell('recovery.restoring')
		const facade = await bridge()
		const { revision } = await facade.profile.save(hooks.buildProfileConfig(), profileOrigin())
		noteRevision('profile', revision)
		hooks.applySnapshot(await facade.connection.connect(connection.connectionMode, revision))
		logs.addActivity(keyWithValues('log.connectionState', { state: phaseLabel(connection.phase) }))
	} catch (error) {
		await hooks.reconcileConnectionError(error)
	} finally {
		connection.releaseBusy()
	}
}

async function startDesktopListeners(hooks: BootstrapHooks): Promise<void> {
	try {
		hooks.addUnlisten(await listen<string>('tray://action', action => void hooks.handleTrayAction(action)))
	} catch {
		// The tray keeps its own menu.
	}
	try {
		hooks.addUnlisten(await listen<unknown>(DEEP_LINK_EVENT, payload => {
			const urls = Array.isArray(payload) ? payload.filter(item => typeof item === 'string') : typeof payload === 'string' ? [payload] : []
			void acceptDeepLinks(urls).then(() => hooks.tray.sync())
		}))
	} catch {
		// Links of a second start then only reveal nothing.
	}
	try {
		// The links this start was given on its command line.
		await acceptDeepLinks(await (await bridge()).desktop.startLinks() ?? [])
	} catch {
		// A start without links answers nothing to take.
	}
	await hooks.tray.sync()
}

export async function runBootstrap(hooks: BootstrapHooks): Promise<void> {
	const connection = useConnectionStateStore()
	const window = useWindowStore()
	const ui = useUiStore()
	const facade = await bridge()

	hooks.tray.start()
	ui.startTheme()
	// Before any document is read: a change another page makes meanwhile is
	// read again, not missed.
	try {
		await followNativeState(hooks.addUnlisten)
	} catch (error) {
		useLogsStore().addActivity(keyWithValues('log.stateReadFailed', { error: failureText(error, 'error.requestFailed') }))
	}
	try {
		await useCustomRulesStore().load()
		hooks.startRuleSetRefresh()
	} catch (error) {
		showError(failureText(error, 'error.preferencesNotSaved'))
	}
	window.startContextGuard()

	try {
		hooks.addUnlisten(await facade.connection.onState(snapshot => hooks.applySnapshot(snapshot)))
	} catch (error) {
		useLogsStore().addActivity(keyWithValues('log.stateReadFailed', { error: failureText(error, 'error.requestFailed') }))
	}
	try {
		hooks.addUnlisten(await facade.connection.onProgress(stage => {
			connection.setProgress(stage)
		}))
	} catch {
		// Progress texts are a nicety.
	}
	window.watchWindowSize()

	const oldLocal = readStored('subscriptions')
	const oldLocalId = typeof oldLocal?.activeExternalId === 'string' ? oldLocal.activeExternalId : undefined
	const outcome = await preferencesStep(hooks)
	// The choices and preferences the client owns replace the page's copies
	// before anything is shown or built from them.
	await attachClientSettings()
	await restoreLocale().catch(error => showError(failureText(error, 'error.preferencesNotSaved')))
	// The window's remembered size is known now: it is shown with the shell
	// at once, and the answers below fill the pages in while it is on screen.
	const revealed = window.revealAfterBoot().catch(() => undefined)
	await hooks.tray.sync()

	await Promise.all([
		useUpdateStore().loadVersion(),
		useSettingsStore().loadAutostart(),
		(async () => {
			try {
				hooks.applySnapshot(await facade.connection.state())
				await hooks.readLogs()
			} catch (error) {
				useLogsStore().addActivity(keyWithValues('log.stateReadFailed', { error: failureText(error, 'error.requestFailed') }))
			}
		})(),
		(async () => {
			await useSettingsStore().loadNetwork().catch(() => showError('error.preferencesNotSaved'))
			await loadSubscriptionList()
		})(),
	])

	await restoreActiveProfile(outcome, oldLocalId)
	try {
		await loadClientSetting('session', { refreshToken: '' }, acceptSession, {
			key: 'velmora.session',
			parse: () => ({ refreshToken: '' }),
		})
	} catch (error) {
		showError(failureText(error, 'error.preferencesNotSaved'))
	}
	await revealed
	void useSettingsStore().refreshProxyDiagnostics()
	hooks.markStarted()
	// The desktop client logs its own start, once per run; a page that loads
	// or reloads joins that run. Without it the page is the whole client.
	if (!facilities.log) {
		useLogsStore().addActivity('log.clientStarted')
	}

	if (facilities.desktop) {
		await Promise.all([crashRecovery(hooks), startDesktopListeners(hooks)])
		hooks.scheduleAutoUpdates()
	}
}

const unlisteners: UnlistenFn[] = []
// What runs for this page from `startApp` to `stopApp`: the tray link and
// the watchers of the connection's notices, the automatic group's choice,
// the subscriptions' updates and the rule sets' refresh.
let session: {
	scope: EffectScope
	tray: TrayLink
	updates: { schedule(): void, stop(): void }
	ruleSets: { stop(): void } | null
} | null = null

// The shell's start: the bridge gets what the preview bridge reads, then
// the start-up sequence runs.
export async function startApp(): Promise<void> {
	const choices = useConnectionChoicesStore()
	configureBridge({ appPolicies: () => ({ ...useSettingsStore().appPolicies }) })
	onClientSettingFailure(error => showError(failureText(error, 'error.preferencesNotSaved')))
	// A second start without a stop (a hot reload) ends the first one's.
	session?.tray.stop()
	session?.updates.stop()
	session?.ruleSets?.stop()
	session?.scope.stop()
	const scope = effectScope(true)
	const { tray, updates } = scope.run(() => {
		watchConnectionNotices()
		watchNodeInUse()
		watchStateSync()
		followAutomaticGroup()
		return { tray: createTray(), updates: startSubscriptionUpdates() }
	})!
	const started = { scope, tray, updates, ruleSets: null as { stop(): void } | null }
	session = started
	await runBootstrap({
		tray,
		tun: useTunService(),
		applySnapshot: snapshot => useConnectionStateStore().applySnapshot(snapshot),
		readLogs,
		reconcileConnectionError: error => reconcileConnectionError(error),
		buildProfileConfig: () => buildProfileConfig(),
		handleTrayAction: action => handleTrayAction(action, () => tray.sync()),
		markStarted: () => choices.markStarted(),
		addUnlisten: unlisten => unlisteners.push(unlisten),
		applyPreferences: record => choices.applyPreferences(record),
		scheduleAutoUpdates: () => updates.schedule(),
		startRuleSetRefresh: () => {
			started.ruleSets ??= startRuleSetRefresh()
		},
	})
}

export function stopApp(): void {
	useProbeStore().cancelProbes()
	session?.ruleSets?.stop()
	session?.tray.stop()
	session?.updates.stop()
	session?.scope.stop()
	session = null
	useWindowStore().teardown()
	useUiStore().teardown()
	useLogsStore().teardown()
	notifier.dismissNotice()
	for (const unlisten of unlisteners.splice(0)) {
		unlisten()
	}
	stopFollowingState()
}
