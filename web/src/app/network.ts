import type { TunSettings } from '@/bridge/networkSettings'
import type { AppPolicyResult } from '@/bridge/types'
import type { AppPolicy } from '@/domain/config/appPolicy'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useSettingsStore } from '@/stores/settings'
import { useTunService } from '@/stores/tun'
import { reconcileConnectionError, tell } from './notices'

// The network settings' changes that hold the connection's busy mark: the
// settings page's form and the TUN protection, only while disconnected, and
// the per-application policies, which the native side applies to a running
// core. A change that is stored says so.

export async function saveNetworkSettings(): Promise<void> {
	const connection = useConnectionStateStore()
	const settings = useSettingsStore()
	if (connection.connected || !settings.networkLoaded) {
		return
	}
	if (await connection.withBusy(() => settings.saveNetworkDrafts())) {
		tell('settings.networkSaved')
	}
}

// Only in TUN mode: the protection is what a TUN connect runs with.
export async function setTunProtection(patch: Partial<TunSettings>): Promise<void> {
	const connection = useConnectionStateStore()
	const settings = useSettingsStore()
	if (connection.connected || !settings.networkLoaded || connection.connectionMode !== 'tun') {
		return
	}
	if (await connection.withBusy(() => settings.storeTunProtection(patch))) {
		tell('settings.networkSaved')
	}
}

// "inherit" removes the application's policy. Rejects while another
// operation runs; a refused change shows the native state as it is.
export async function setAppPolicy(key: string, policy: AppPolicy | 'inherit'): Promise<AppPolicyResult> {
	const connection = useConnectionStateStore()
	if (!key || connection.busy || useTunService().busy.value) {
		throw new Error('native.connectionBusy')
	}
	connection.claimBusy()
	try {
		return await useSettingsStore().storeAppPolicy(key, policy)
	} catch (error) {
		await reconcileConnectionError(error)
		throw error
	} finally {
		connection.releaseBusy()
	}
}
