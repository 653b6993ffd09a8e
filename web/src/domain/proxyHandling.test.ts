import { describe, expect, it } from 'vitest'

import { offersManualProxy, offersTunRepair } from './proxyHandling'

const LOCKED = JSON.stringify({ key: 'native.desktopProxyLocked', values: { setting: 'ProxyType', file: '/etc/xdg/kioslaverc' } })
const ENABLE_FAILED = JSON.stringify({ key: 'native.systemProxyEnableFailed', values: { error: LOCKED } })

describe('offersManualProxy', () => {
	it.each([
		['native.desktopNeedsManualProxy', 'system', false, true],
		[LOCKED, 'system', false, true],
		[ENABLE_FAILED, 'system', false, true],
		['native.desktopNeedsManualProxy', 'manual', false, false],
		['native.desktopNeedsManualProxy', 'tun', false, false],
		['native.desktopNeedsManualProxy', 'system', true, false],
		['status.ready', 'system', false, false],
		['native.systemProxyApplyFailed', 'system', false, false],
		['', 'system', false, false],
		[{ key: 'native.desktopProxyLocked', values: { setting: 'ProxyType', file: 'f' } }, 'system', false, true],
		[{ key: 'status.idle' }, 'system', false, false],
	] as const)('%s in %s mode, connected %s: %s', (message, mode, connected, offered) => {
		expect(offersManualProxy({ message, mode, connected })).toBe(offered)
	})
})

describe('offersTunRepair', () => {
	const EXHAUSTED = JSON.stringify({ key: 'recovery.coreExhausted', values: { error: 'native.tunServiceNotRunning' } })
	const HELD = JSON.stringify({ key: 'native.tunGuardBlocking', values: { error: EXHAUSTED } })
	it.each([
		['native.tunServiceNotRunning', false, true],
		[EXHAUSTED, false, true],
		[HELD, false, true],
		['native.tunCredentialsCorrupt', false, true],
		['native.tunServiceNotRunning', true, false],
		['native.tunServiceReady', false, false],
		['native.tunConfigInvalid', false, false],
		[JSON.stringify({ key: 'native.coreCrashed', values: { status: 'exit code: 1' } }), false, false],
		['', false, false],
	] as const)('%s, connected %s: %s', (message, connected, offered) => {
		expect(offersTunRepair({ message, connected })).toBe(offered)
	})
})
