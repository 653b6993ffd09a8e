import { defineStore } from 'pinia'
import { ref } from 'vue'

import { facilities } from '@/bridge/host'
import type { UnlistenFn } from '@/bridge/facade'
import type { UpdateProgress } from '@/bridge/types'
import { failureText } from '@/domain/nativeError'
import { SettingRejected } from '@/domain/settings/rules'
import {
	defaultUpdateSettings,
	resumeRecordValid,
	type UpdateSettings,
	updateSettingsRefusal,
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
// What these need of the connection comes from the app layer
// (`@/app/update`), which hands it to the two actions that need it and shows
// the failures the actions answer.

export const FIRST_CHECK_DELAY_MS = 15_000
export const DOWNLOAD_TIMEOUT_MS = 600_000
const HOUR_MS = 3_600_000

export interface UpdateOffer {
	version: string
	notes: string
}

type Stage = 'idle' | 'download' | 'install'

// What an installation does with the connection: `claim` takes the busy
// mark (false when it is held), `stop` stops a running connection,
// `restore` (after a failed installation) reads the native state again and
// connects again when the installation stopped a connection, `release`
// ends the mark.
export interface InstallConnection {
	claim(): boolean
	stop(): Promise<void>
	restore(wasConnected: boolean): Promise<void>
	release(): void
}

function acceptSettings(value: unknown): UpdateSettings {
	if (!updateSettingsValid(value)) {
		throw new SettingRejected()
	}
	return { ...value }
}

function updateErrorText(error: unknown): string {
	if (error instanceof SettingRejected) {
		return 'error.preferencesNotSaved'
	}
	return failureText(error, '')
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
		if (stopped || !settings.value.automatic || !facilities.desktop) {
			return
		}
		timer = setTimeout(() => {
			timer = null
			void checkUpdates(true).finally(() => schedule(settings.value.intervalHours * HOUR_MS))
		}, delay)
	}

	// Answers the failure of a check the user asked for ('' when there was
	// none); an automatic check's stays in `status`.
	async function checkUpdates(automatic = false): Promise<string> {
		if (checking.value || installing.value) {
			return ''
		}
		checking.value = true
		const started = generation
		status.value = ''
		try {
			const current = await load()
			if (generation !== started) {
				return ''
			}
			if (!facilities.desktop) {
				status.value = 'settings.updateDesktopOnly'
				return ''
			}
			if (automatic && current.viaProxy && !useConnectionStateStore().connected) {
				return ''
			}
			const facade = await bridge()
			const release = await facade.desktop.checkUpdate(current.endpoint, current.downloadBase, current.viaProxy)
			if (generation !== started) {
				if (release) {
					await facade.desktop.closeResource(release.rid).catch(() => undefined)
				}
				return ''
			}
			await closePending()
			if (generation !== started) {
				if (release) {
					await facade.desktop.closeResource(release.rid).catch(() => undefined)
				}
				return ''
			}
			offer.value = null
			if (!release) {
				status.value = 'settings.updateUpToDate'
				return ''
			}
			pending = release.rid
			offer.value = { version: release.version, notes: release.body ?? '' }
			return ''
		} catch (error) {
			if (generation !== started) {
				return ''
			}
			const text = updateErrorText(error)
			status.value = text
			return automatic ? '' : text || 'error.updateCheckFailed'
		} finally {
			checking.value = false
		}
	}

	async function saveSettings(next: UpdateSettings): Promise<void> {
		if (checking.value || installing.value) {
			return
		}
		const refusal = updateSettingsRefusal(next)
		if (refusal !== undefined) {
			throw new Error(refusal)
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

	// Installs the release offered, `control` doing what that needs of
	// the connection. Answers the failure to show ('' when none: declined,
	// or nothing to install).
	async function installUpdate(control: InstallConnection): Promise<string> {
		const connection = useConnectionStateStore()
		if (pending === null || !offer.value || checking.value || installing.value || connection.busy) {
			return ''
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
				return ''
			}
			if (connection.busy) {
				throw new Error('native.connectionBusy')
			}
			downloaded.value = 0
			total.value = 0
			stage.value = 'download'
			unlisten = await facade.desktop.onUpdateProgress(onProgress)
			await facade.desktop.downloadUpdate(rid, DOWNLOAD_TIMEOUT_MS)
			try {
				if (!control.claim()) {
					throw new Error('native.connectionBusy')
				}
				prepared = true
				wasConnected = connection.connected
				await saveClientSetting('appUpdateResume', { connected: wasConnected, version, at: Date.now() })
				await control.stop()
				stage.value = 'install'
				status.value = 'settings.installingUpdate'
				await facade.desktop.installUpdate(rid)
				await facade.desktop.restart()
			} catch (installError) {
				throw await recover(installError, prepared, wasConnected, control)
			}
			return ''
		} catch (error) {
			const text = updateErrorText(error)
			status.value = text
			return text || 'error.updateInstallFailed'
		} finally {
			unlisten?.()
			installing.value = false
			stage.value = 'idle'
		}
	}

	// After a failed installation: the connection as it was, no resume
	// record, no busy mark. Answers the error to report.
	async function recover(installError: unknown, prepared: boolean, wasConnected: boolean, control: InstallConnection): Promise<Error> {
		const installText = updateErrorText(installError)
		if (!prepared) {
			return new Error(installText)
		}
		try {
			await control.restore(wasConnected)
			await saveClientSetting('appUpdateResume', null)
			return new Error(installText)
		} catch (recoveryError) {
			return new Error(`${installText}; ${updateErrorText(recoveryError)}`)
		} finally {
			control.release()
		}
	}

	// The installed version, read once from the native side; a failed read
	// leaves it unknown (and is tried again by the next call).
	async function loadVersion(): Promise<string> {
		if (facilities.desktop && installedVersion.value === '') {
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
	// Answers the failure to show ('' when none).
	async function start(connect: () => Promise<unknown>): Promise<string> {
		stopped = false
		const connection = useConnectionStateStore()
		await loadVersion()
		try {
			await load()
			const record = await loadClientSetting<unknown>('appUpdateResume', null, value => value)
			if (record !== null) {
				await saveClientSetting('appUpdateResume', null)
				if (resumeRecordValid(record, Date.now()) && record.connected && !connection.connected) {
					await connect()
				}
			}
			schedule(FIRST_CHECK_DELAY_MS)
			return ''
		} catch (error) {
			return updateErrorText(error) || 'error.preferencesNotSaved'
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
