import { CONNECTION_TRANSITIONS } from '../generated/connectionContract'
import type { ConnectionEvent, ConnectionState } from './types'

// The native connection state machine, as the preview bridge replays it.
// The moves are the native side's own table (src/generated/).

const TABLE = new Map(CONNECTION_TRANSITIONS.map(([from, event, to]) => [`${from} + ${event}`, to]))

export const TRANSITION_COUNT = CONNECTION_TRANSITIONS.length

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
