import type { ConnectionEvent, ConnectionState } from './types'

// The 18 transitions of the native connection state machine, as the preview
// bridge replays them.
const TRANSITIONS: ReadonlyArray<readonly [ConnectionState, ConnectionEvent, ConnectionState]> = [
	['IDLE', 'start', 'PREPARING'],
	['PREPARING', 'core_spawned', 'CONNECTING'],
	['PREPARING', 'fail', 'FAILED'],
	['PREPARING', 'stop', 'DISCONNECTING'],
	['CONNECTING', 'core_ready', 'CONNECTED'],
	['CONNECTING', 'fail', 'FAILED'],
	['CONNECTING', 'core_exited', 'FAILED'],
	['CONNECTING', 'stop', 'DISCONNECTING'],
	['CONNECTED', 'core_exited', 'RECONNECTING'],
	['CONNECTED', 'stop', 'DISCONNECTING'],
	['RECONNECTING', 'core_spawned', 'CONNECTING'],
	['RECONNECTING', 'fail', 'FAILED'],
	['RECONNECTING', 'stop', 'DISCONNECTING'],
	['DISCONNECTING', 'stopped', 'IDLE'],
	['DISCONNECTING', 'fail', 'FAILED'],
	['FAILED', 'start', 'PREPARING'],
	['FAILED', 'stop', 'IDLE'],
	['FAILED', 'retry', 'RECONNECTING'],
]

const TABLE = new Map(TRANSITIONS.map(([from, event, to]) => [`${from} + ${event}`, to]))

export const TRANSITION_COUNT = TRANSITIONS.length

// Throws "Invalid connection transition: <state> + <event>" for a pair that
// is not in the table.
export function nextConnectionState(from: ConnectionState, event: ConnectionEvent): ConnectionState {
	const key = `${from} + ${event}`
	const to = TABLE.get(key)
	if (to === undefined) {
		throw new Error(`Invalid connection transition: ${key}`)
	}
	return to
}
