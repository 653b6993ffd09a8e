import type { Message } from '@/domain/i18n/message'
import { hasNativeCause } from '@/domain/nativeError'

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
