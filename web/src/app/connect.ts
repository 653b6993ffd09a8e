import { keyWithValues } from '@/domain/i18n/message'
import { bridge } from '@/services/bridge'
import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { useConnectionStateStore } from '@/stores/connectionState'
import { refreshClientSettings } from '@/stores/persist'
import { useLogsStore } from '@/stores/logs'
import { useSettingsStore } from '@/stores/settings'
import { useTunService } from '@/stores/tun'
import { phaseLabel } from '@/stores/ui'
import { useWindowStore } from '@/stores/window'
import { readLogs, storeProfile } from './profile'
import { failureText, hasNativeCause } from '@/domain/nativeError'
import { showError, tell } from './notices'

// Connect and disconnect with their start-up checks (the profile saved, the
// TUN service ready, the proxy port free), the cancel of a running connect,
// and the release of the guard that blocks traffic after a drop.

// Stops a connect that runs: the native connect then ends as cancelled.
export async function requestCancel(): Promise<void> {
	const connection = useConnectionStateStore()
	if (!connection.markCancelRequested()) {
		return
	}
	try {
		connection.applySnapshot(await (await bridge()).connection.disconnect())
	} catch {
		// The running connect reports its own end.
	}
}

// Asks before another program's hold on the proxy port is released. An
// inspection that fails does not stop the connect: the native connect
// checks the port itself and reports a port it cannot bind.
async function checkProxyPort(): Promise<boolean> {
	const facade = await bridge()
	let inspection: Awaited<ReturnType<typeof facade.network.inspectProxyPort>>
	try {
		inspection = await facade.network.inspectProxyPort()
	} catch (error) {
		useLogsStore().addActivity(failureText(error, 'error.requestFailed'))
		return true
	}
	if (!inspection) {
		return true
	}
	await useWindowStore().revealMain().catch(() => undefined)
	const accepted = await confirmations.request({
		title: 'confirmation.portTitle',
		body: keyWithValues('confirmation.portBody', { port: inspection.port }),
		confirmLabel: 'confirmation.portRelease',
		danger: true,
		details: inspection.listeners.map(listener => `${listener.name} · PID ${listener.pid}`),
	})
	if (accepted) {
		await facade.network.releaseProxyPort(inspection.token)
	}
	return accepted
}

// The connect button: connects, disconnects, or cancels a connect that runs.
// Answers the failure it showed when a request of the page failed (a
// failure of the native connect is its snapshot's message), else ''.
export async function toggle(): Promise<string> {
	const connection = useConnectionStateStore()
	const logs = useLogsStore()
	const tun = useTunService()
	if (connection.busy) {
		if (connection.connectionAction === 'connect') {
			await requestCancel()
		}
		return ''
	}
	if (tun.busy.value) {
		return ''
	}
	const wasConnected = connection.connected
	if (!wasConnected) {
		connection.armFailure()
	}
	connection.beginConnectionAction(wasConnected ? 'disconnect' : 'connect')
	notifier.dismissNotice()
	const facade = await bridge()
	let failed = ''
	try {
		let stored: number | undefined
		if (!wasConnected) {
			// What runs is what the client holds, even when another page's
			// change is still on its way here.
			await refreshClientSettings()
			const mode = connection.connectionMode
			const [saved, ready] = await Promise.allSettled([
				storeProfile(),
				mode === 'tun' ? tun.ensureReady() : Promise.resolve(),
			])
			const failed = [saved, ready].find((result): result is PromiseRejectedResult => result.status === 'rejected')
			if (failed) {
				throw failed.reason
			}
			stored = saved.status === 'fulfilled' ? saved.value : undefined
			void notifier.prepareNotifications().catch(() => undefined)
			if (!await checkProxyPort() || connection.cancelRequested) {
				return ''
			}
		}
		// The connect names the profile just saved: one another page stored
		// meanwhile is not started from here.
		const snapshot = wasConnected
			? await facade.connection.disconnect()
			: await facade.connection.connect(connection.connectionMode, stored)
		connection.applySnapshot(snapshot)
		logs.addActivity(keyWithValues('log.connectionState', { state: phaseLabel(connection.phase) }))
		if (!Array.isArray(snapshot.logs)) {
			await readLogs()
		}
	} catch (error) {
		try {
			connection.applySnapshot(await facade.connection.state())
		} catch {
			// The error below is what the user needs to see.
		}
		const text = failureText(error, 'error.requestFailed')
		if (!connection.cancelRequested && !hasNativeCause(text, 'native.connectCancelled')) {
			failed = text
			if (!wasConnected && !connection.connected) {
				// The failure notice of the connect is its notice; the line
				// goes to the activity log.
				connection.showConnectFailure(text)
				tell(text)
			} else {
				showError(text)
			}
		}
	} finally {
		connection.endConnectionAction()
		void useSettingsStore().refreshProxyDiagnostics()
	}
	return failed
}

// Ends the guard's block after a dropped connection.
export async function releaseGuard(): Promise<void> {
	const connection = useConnectionStateStore()
	if (connection.busy) {
		return
	}
	try {
		connection.applySnapshot(await (await bridge()).connection.disconnect())
		notifier.dismissNotice()
	} catch (error) {
		showError(failureText(error, 'error.requestFailed'))
	}
}
