import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import type { ConnectionMode } from '@/bridge/types'
import { useConnectionStateStore } from '@/stores/connectionState'
import { type FakeBridge, installFakeBridge, snapshot } from '@/stores/testing/fakeBridge'
import { loadOneNodeProfile } from '@/stores/testing/oneNodeProfile'
import { toggle } from './connect'
import { setConnectionMode, setRouteMode } from './switching'

// A page connected in `mode` with one node.
function connectedIn(mode: ConnectionMode): FakeBridge {
	const bridge = installFakeBridge({
		disconnect: () => snapshot('IDLE', 'status.disconnected'),
		connection_state: () => snapshot('CONNECTED'),
	})
	loadOneNodeProfile()
	const connection = useConnectionStateStore()
	connection.$patch({ connectionMode: mode })
	connection.applySnapshot(snapshot('CONNECTED'))
	return bridge
}

const disconnects = (bridge: FakeBridge) => bridge.calls.filter(call => call.cmd === 'disconnect').map(call => call.args)

describe('changes that connect again', () => {
	beforeEach(() => setActivePinia(createPinia()))

	// The core cannot be turned to or from manual mode while it runs: such a
	// change stops it and starts another, and to the user the connection goes
	// on, with its age and its traffic totals.
	it.each([
		['a switch from manual', 'manual', () => setConnectionMode('system')],
		['a switch to manual', 'system', () => setConnectionMode('manual')],
		['a routing change in manual mode', 'manual', () => setRouteMode('global')],
	] as const)('%s keeps the session through its disconnect', async (_name, mode, change) => {
		const bridge = connectedIn(mode)
		await change()
		expect(disconnects(bridge)).toEqual([{ keepSession: true }])
		expect(bridge.names().indexOf('connect')).toBeGreaterThan(bridge.names().indexOf('disconnect'))
	})

	it('the user\'s own disconnect ends the session', async () => {
		const bridge = connectedIn('manual')
		await toggle()
		expect(disconnects(bridge)).toEqual([{}])
	})
})
