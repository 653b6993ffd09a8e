import { defineStore } from 'pinia'
import { ref } from 'vue'

import { isNative } from '@/bridge/host'
import type { UnlistenFn } from '@/bridge/facade'
import type { UpdateProgress } from '@/bridge/types'
import { SettingRejected } from '@/domain/settings/rules'
import {
	defaultUpdateSettings,
	resumeRecordValid,
	type UpdateSettings,
	updateSettingsValid,
} from '@/domain/update/updateRules'
import { bridge } from '@/services/bridge'
import { loadClientSetting, saveClientSetting } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { useConnectionStateStore } from './connectionState'
import { readOnlyState } from './readOnly'

// The application update: release checks at start, on a timer and on
// request; the installation of an offered release (disconnect, resume
// record, download, install, restart); and the reconnect on the next start.
// The reconnects come from the app layer (`@/app/update`), which passes
// them to the two actions that need one.

export const FIRST_CHECK_DELAY_MS = 15_000
export const DOWNLOAD_TIMEOUT_MS = 600_000
const HOUR_MS = 3_600_000

export interface UpdateOffer {
	version: string
	notes: string
}

type Stage = 'idle' | 'download' | 'install'

// Connects again with the configuration saved first.
export type Reconnect = () => Promise<void>

function acceptSettings(value: unknown): UpdateSettings {
	if (!updateSettingsValid(value)) {
		throw new SettingRejected()
	}
	return { ...value }
}

function errorText(error: unknown): string {
	if (error instanceof SettingRejected) {
		return 'error.preferencesNotSaved'
	}
	return useConnectionStateStore().failure(error, '')
}

export const useUpdateStore = defineStore('update', () => {
	// The running client's version as the native side answers it; empty
	// until that answer came (and in a browser, where there is none).
	const installedVersion = ref('')
	const checking = ref(false)
	const installing = ref(false)
	const offer = ref<UpdateOffer | null>(null)
	const status = ref('')
	const settings = ref<UpdateSettings>(defaultUpdateSettings())
	const loaded = ref(false)
	const downloaded = ref(0)
	const total = ref(0)
	const stage = ref<Stage>('idle')
	let pending: number | null = null
	let timer: ReturnType<typeof setTimeout> | null = null
	let stopped = true
	let generation = 0

	async function load(): Promise<UpdateSettings> {
		if (!loaded.value) {
			settings.value = await loadClientSetting('appUpdateSettings', defaultUpdateSettings(), acceptSettings)
			loaded.value = true
		}
		return settings.value
	}

	async function closePending(): Promise<void> {
		const rid = pending
		pending = null
		if (rid !== null) {
			await (await bridge()).desktop.closeResource(rid).catch(() => undefined)
		}
	}

	function cancelTimer(): void {
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
	}

	function schedule(delay: number): void {
		cancelTimer()
		if (stopped || !settings.value.automatic || !isNative) {
			return
		}
		timer = setTimeout(() => {
			timer = null
			void checkUpdates(true).finally(() => schedule(settings.value.intervalHours * HOUR_MS))
		}, delay)
	}

	async function checkUpdates(automatic = false): Promise<void> {
		if (checking.value || installing.value) {
			return
		}
		checking.value = true
		const started = generation
		status.value = ''
		try {
			const current = await load()
			if (generation !== started) {
				return
			}
			if (!isNative) {
				status.value = 'settings.updateDesktopOnly'
				return
			}
			if (automatic && current.viaProxy && !useConnectionStateStore().connected) {
				return
			}
			const facade = await bridge()
			const release = await facade.desktop.checkUpdate(current.endpoint, current.downloadBase, current.viaProxy)
			if (generation !== started) {
				if (release) {
					await facade.desktop.closeResource(release.rid).catch(() => undefined)
				}
				return
			}
			await closePending()
			if (generation !== started) {
				if (release) {
					await facade.desktop.closeResource(release.rid).catch(() => undefined)
				}
				return
			}
			offer.value = null
			if (!release) {
				status.value = 'settings.updateUpToDate'
				return
			}
			pending = release.rid
			offer.value = { version: release.version, notes: release.body ?? '' }
		} catch (error) {
			if (generation !== started) {
				return
			}
			const text = errorText(error)
			status.value = text
			if (!automatic) {
				useConnectionStateStore().showError(text || 'error.updateCheckFailed')
			}
		} finally {
			checking.value = false
		}
	}

	async function saveSettings(next: UpdateSettings): Promise<void> {
		if (checking.value || installing.value) {
			return
		}
		if (!updateSettingsValid(next)) {
			throw new Error('customRules.invalidUrl')
		}
		const copy = { ...next }
		await saveClientSetting('appUpdateSettings', copy)
		settings.value = copy
		loaded.value = true
		offer.value = null
		await closePending()
		schedule(copy.intervalHours * HOUR_MS)
	}

	function onProgress(event: UpdateProgress): void {
		if (event.rid !== pending) {
			return
		}
		if (event.event === 'Started') {
			total.value = typeof event.contentLength === 'number' && event.contentLength > 0 ? event.contentLength : 0
		} else if (event.event === 'Progress') {
			downloaded.value += event.chunkLength ?? 0
		}
	}

	// `reconnect` brings a connection the installation stopped back when
	// the installation fails.
	async function installUpdate(reconnect: Reconnect): Promise<void> {
		const core = useConnectionStateStore()
		if (pending === null || !offer.value || checking.value || installing.value || core.busy) {
			return
		}
		installing.value = true
		const rid = pending
		const version = offer.value.version
		let prepared = false
		let wasConnected = false
		let unlisten: UnlistenFn | null = null
		const facade = await bridge()
		try {
			const accepted = await confirmations.request({
				title: 'confirmation.updateTitle',
				body: { key: 'confirmation.updateBody', values: { version } },
				confirmLabel: 'settings.installUpdate',
			})
			if (!accepted) {
				return
			}
			if (core.busy) {
				throw new Error('native.connectionBusy')
			}
			downloaded.value = 0
			total.value = 0
			stage.value = 'download'
			unlisten = await facade.desktop.onUpdateProgress(onProgress)
			await facade.desktop.downloadUpdate(rid, DOWNLOAD_TIMEOUT_MS)
			try {
				if (core.busy) {
					throw new Error('native.connectionBusy')
				}
				core.claimBusy()
				prepared = true
				wasConnected = core.connected
				await saveClientSetting('appUpdateResume', { connected: wasConnected, version, at: Date.now() })
				core.applySnapshot(await facade.connection.disconnect())
				stage.value = 'install'
				status.value = 'settings.installingUpdate'
				await facade.desktop.installUpdate(rid)
				await facade.desktop.restart()
			} catch (installError) {
				throw await recover(installError, prepared, wasConnected, reconnect)
			}
		} catch (error) {
			const text = errorText(error)
			status.value = text
			core.showError(text || 'error.updateInstallFailed')
		} finally {
			unlisten?.()
			installing.value = false
			stage.value = 'idle'
		}
	}

	// After a failed installation: the connection as it was, no resume
	// record, no busy mark. Answers the error to report.
	async function recover(installError: unknown, prepared: boolean, wasConnected: boolean, reconnect: Reconnect): Promise<Error> {
		const core = useConnectionStateStore()
		const installText = errorText(installError)
		if (!prepared) {
			return new Error(installText)
		}
		try {
			const facade = await bridge()
			core.applySnapshot(await facade.connection.state())
			if (wasConnected && !core.connected) {
				await reconnect()
			}
			await saveClientSetting('appUpdateResume', null)
			return new Error(installText)
		} catch (recoveryError) {
			return new Error(`${installText}; ${errorText(recoveryError)}`)
		} finally {
			core.releaseBusy()
		}
	}

	// The installed version, read once from the native side; a failed read
	// leaves it unknown (and is tried again by the next call).
	async function loadVersion(): Promise<string> {
		if (isNative && installedVersion.value === '') {
			try {
				installedVersion.value = await (await bridge()).desktop.version()
			} catch {
				// Unknown stays unknown: no version is shown rather than a wrong one.
			}
		}
		return installedVersion.value
	}

	// After the start-up sequence: the resume record of an installation
	// (`connect` is the connect button's action), then the automatic checks.
	async function start(connect: () => Promise<void>): Promise<void> {
		stopped = false
		const core = useConnectionStateStore()
		await loadVersion()
		try {
			await load()
			const record = await loadClientSetting<unknown>('appUpdateResume', null, value => value)
			if (record !== null) {
				await saveClientSetting('appUpdateResume', null)
				if (resumeRecordValid(record, Date.now()) && record.connected && !core.connected) {
					await connect()
				}
			}
			schedule(FIRST_CHECK_DELAY_MS)
		} catch (error) {
			core.showError(errorText(error) || 'error.preferencesNotSaved')
		}
	}

	function setStatus(text: string): void {
		status.value = text
	}

	function stop(): void {
		stopped = true
		generation++
		cancelTimer()
		if (!installing.value) {
			offer.value = null
			void closePending()
		}
	}

	return Object.assign(readOnlyState({
		installedVersion, checking, installing, offer, status, settings, loaded, downloaded, total, stage,
	}), { load, loadVersion, saveSettings, checkUpdates, installUpdate, start, stop, setStatus })
})
