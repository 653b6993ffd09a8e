import type { Message } from '@/domain/i18n/message'
import { hasNativeCause, type NativeMessageKey } from '@/domain/nativeError'

// Whether the page offers to switch the proxy handling to manual: the
// native side said (in its status message, which a reload and every page
// read the same) that this desktop has no system proxy the client can set,
// or that its setting is locked, and the handling is still "system" and not
// connected. Once the handling is manual, or a connect went through, the
// offer is gone.
export function offersManualProxy(state: { message: Message, mode: string, connected: boolean }): boolean {
	const text = typeof state.message === 'string' ? state.message : JSON.stringify(state.message)
	return !state.connected && state.mode === 'system'
		&& hasNativeCause(text, 'native.desktopNeedsManualProxy', 'native.desktopProxyLocked')
}

// The TUN service down, gone, unreadable or refusing the client's key: an
// install or repair ends each of them.
const TUN_SERVICE_OUTAGE: readonly NativeMessageKey[] = [
	'native.tunServiceNotRunning', 'native.tunServiceInstalledNotStarted', 'native.tunServiceConnectionLost',
	'native.tunServiceTimeout', 'native.tunServiceNotInstalled', 'native.tunCredentialsCorrupt', 'native.tunAuthFailed',
	'native.tunServiceOutdated',
]

// Whether the page offers to repair the TUN service where the connection is
// shown: the native status message names the service as the reason (also as
// the cause a restart's or the kill switch's words wrap), whatever the
// handling, while not connected. Once the service answers again the native
// side says so instead, and the offer is gone on every page.
export function offersTunRepair(state: { message: Message, connected: boolean }): boolean {
	const text = typeof state.message === 'string' ? state.message : JSON.stringify(state.message)
	return !state.connected && hasNativeCause(text, ...TUN_SERVICE_OUTAGE)
}
