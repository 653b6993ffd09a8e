import { type BridgeAccessor, type BridgeFacade, createBridgeAccessor } from '@/bridge/facade'
import type { AppPolicyMap, PreviewCallbacks } from '@/bridge/types'
import { activityLine } from '@/domain/logs/activityLine'

// The one bridge accessor of the front end: the desktop bridge inside the
// app, the preview bridge in a plain browser. It imports no store: the app
// layer hands in what the preview bridge reads (`configureBridge`), so every
// store can use the bridge without a store importing it back.

const callbacks: PreviewCallbacks = {
	appPolicies: (): AppPolicyMap => ({}),
	logLine: text => activityLine(text),
}

let accessor: BridgeAccessor | null = null

export function configureBridge(handed: Partial<PreviewCallbacks>): void {
	Object.assign(callbacks, handed)
}

export function bridge(): Promise<BridgeFacade> {
	accessor ??= createBridgeAccessor({
		appPolicies: () => callbacks.appPolicies(),
		logLine: text => callbacks.logLine(text),
		stateChanged,
	})
	return accessor.bridge()
}

// What the facade calls when a command is refused because another page
// changed what this page showed.
export function stateChanged(): void {
	callbacks.stateChanged?.()
}
