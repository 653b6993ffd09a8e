import { shallowRef } from 'vue'

import { invoke, isNative } from './host'

// The TUN service status shared by the connect road and the settings
// page, and its install and removal. `busy` is true while an installation
// or removal runs; other stores treat it like a connection operation.

export interface TunServiceStatus {
	ready: boolean
	running: boolean
	outdated: boolean
	message: string
}

export interface TunNotices {
	// Shows a success notice in the window and on the desktop.
	success(key: string): void
	// Shows the failure's text in the window and `desktopKey` on the desktop.
	failure(error: unknown, desktopKey: string): void
	info(key: string): void
	prepare(): Promise<void>
}

export function createTunService(notices: TunNotices, native = isNative, call = invoke) {
	const status = shallowRef<TunServiceStatus>({ ready: false, running: false, outdated: false, message: 'tun.tunServiceHasNotBeen' })
	const busy = shallowRef(false)
	let outdatedShown = false

	async function refresh(): Promise<TunServiceStatus> {
		status.value = native
			? await call<TunServiceStatus>('tun_service_status')
			: { ready: false, running: false, outdated: false, message: 'tun.tunServiceIsAvailableIn' }
		return status.value
	}

	async function install(): Promise<void> {
		if (busy.value) {
			throw new Error('tun.busy')
		}
		if (!native) {
			throw new Error('tun.tunServiceIsAvailableIn')
		}
		busy.value = true
		try {
			await notices.prepare().catch(() => undefined)
			status.value = await call<TunServiceStatus>('install_tun_service')
			notices.success('tun.tunServiceInstalled')
		} catch (error) {
			await refresh().catch(() => undefined)
			notices.failure(error, 'tun.tunServiceInstallationDidNot')
			throw error
		} finally {
			busy.value = false
		}
	}

	async function ensureReady(): Promise<void> {
		const current = await refresh()
		if (!current.ready) {
			await install()
		} else if (current.outdated && !outdatedShown) {
			outdatedShown = true
			try {
				notices.info('tun.serviceOutdatedNotice')
			} catch {
				// A notice that cannot be shown changes nothing.
			}
		}
	}

	async function remove(): Promise<void> {
		if (busy.value) {
			return
		}
		busy.value = true
		try {
			status.value = await call<TunServiceStatus>('uninstall_tun_service')
			notices.success('tun.tunServiceUninstalled')
		} catch (error) {
			notices.failure(error, 'tun.tunServiceRemovalDidNot')
		} finally {
			busy.value = false
		}
	}

	return { status, busy, refresh, install, ensureReady, remove }
}

export type TunService = ReturnType<typeof createTunService>
