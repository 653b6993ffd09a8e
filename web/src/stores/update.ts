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
import { useCoreStore } from './core'

// The application update: release checks at start, on a timer and on
// request; the installation of an offered release (disconnect, resume
// record, download, install, restart); and the reconnect on the next start.
// The connect and the configuration build come from the app layer, which
// hands them in (`handConnection`) before the start-up runs.

export const FIRST_CHECK_DELAY_MS = 15_000
export const DOWNLOAD_TIMEOUT_MS = 600_000
const HOUR_MS = 3_600_000

export interface UpdateOffer {
	version: string
	notes: string
}

type Stage = 'idle' | 'download' | 'install'

// What the update needs of the connection: the connect button's action and
// the configuration to save before reconnecting.
export interface UpdateConnection {
	toggle(): Promise<void>
	buildProfileConfig(): string
}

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
	return useCoreStore().failure(error, '')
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
	let handed: UpdateConnection | null = null

	function connection(): UpdateConnection {
		if (handed === null) {
			throw new Error('error.requestFailed')
		}
		return handed
	}

	function handConnection(operations: UpdateConnection): void {
		handed = operations
	}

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
			if (automatic && current.viaProxy && !useCoreStore().connected) {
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
				useCoreStore().showError(text || 'error.updateCheckFailed')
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

	async function installUpdate(): Promise<void> {
		const core = useCoreStore()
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
				core.busy = true
				prepared = true
				wasConnected = core.connected
				await saveClientSetting('appUpdateResume', { connected: wasConnected, version, at: Date.now() })
				core.applySnapshot(await facade.connection.disconnect())
				stage.value = 'install'
				status.value = 'settings.installingUpdate'
				await facade.desktop.installUpdate(rid)
				await facade.desktop.restart()
			} catch (installError) {
				throw await recover(installError, prepared, wasConnected)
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
	async function recover(installError: unknown, prepared: boolean, wasConnected: boolean): Promise<Error> {
		const core = useCoreStore()
		const installText = errorText(installError)
		if (!prepared) {
			return new Error(installText)
		}
		try {
			const facade = await bridge()
			core.applySnapshot(await facade.connection.state())
			if (wasConnected && !core.connected) {
				await facade.profile.save(connection().buildProfileConfig())
				core.applySnapshot(await facade.connection.connect(core.connectionMode))
			}
			await saveClientSetting('appUpdateResume', null)
			return new Error(installText)
		} catch (recoveryError) {
			return new Error(`${installText}; ${errorText(recoveryError)}`)
		} finally {
			core.busy = false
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

	// After the start-up sequence: the resume record of an installation,
	// then the automatic checks.
	async function start(): Promise<void> {
		stopped = false
		const core = useCoreStore()
		await loadVersion()
		try {
			await load()
			const record = await loadClientSetting<unknown>('appUpdateResume', null, value => value)
			if (record !== null) {
				await saveClientSetting('appUpdateResume', null)
				if (resumeRecordValid(record, Date.now()) && record.connected && !core.connected) {
					await connection().toggle()
				}
			}
			schedule(FIRST_CHECK_DELAY_MS)
		} catch (error) {
			core.showError(errorText(error) || 'error.preferencesNotSaved')
		}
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

	return {
		installedVersion, checking, installing, offer, status, settings, loaded, downloaded, total, stage,
		load, loadVersion, saveSettings, checkUpdates, installUpdate, start, stop, handConnection,
	}
})
