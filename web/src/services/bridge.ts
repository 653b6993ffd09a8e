import { type BridgeAccessor, type BridgeFacade, createBridgeAccessor } from '@/bridge/facade'
import { activityLine } from '@/stores/logs'
import { useSettingsStore } from '@/stores/settings'

// The one bridge accessor of the front end: the desktop bridge inside the
// app, the preview bridge in a plain browser.

let accessor: BridgeAccessor | null = null

export function bridge(): Promise<BridgeFacade> {
	accessor ??= createBridgeAccessor({
		appPolicies: () => ({ ...useSettingsStore().appPolicies }),
		logLine: text => activityLine(text),
	})
	return accessor.bridge()
}

// Tests hand in their own accessor.
export function useBridgeForTesting(replacement: BridgeAccessor | null): void {
	accessor = replacement
}
