import { vi } from 'vitest'

// Every page test reaches the bridge through this module mock: `bridge()`
// answers the facade a test installed (`installFakeBridge`), else the
// page's own accessor, the preview bridge of a plain browser.
vi.mock('@/services/bridge', async importOriginal => {
	const actual = await importOriginal<typeof import('@/services/bridge')>()
	const { installedFacade } = await import('@/stores/testing/installedBridge')
	return {
		...actual,
		bridge: () => {
			const facade = installedFacade()
			return facade ? Promise.resolve(facade) : actual.bridge()
		},
	}
})
