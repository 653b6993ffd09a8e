import type { BridgeFacade } from '@/bridge/facade'

// The facade a test installed (`installFakeBridge`): the page tests' module
// mock of '@/services/bridge' (`test-support/bridgeMock.ts`) answers it
// from `bridge()`; until a test installs one, the page's own accessor does.
let installed: BridgeFacade | null = null

export function installedFacade(): BridgeFacade | null {
	return installed
}

export function installFacade(facade: BridgeFacade | null): void {
	installed = facade
}
