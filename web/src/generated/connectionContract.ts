// Written by scripts/generate_web_tables.sh from the native tables; do not edit.
// A test fails when this file and the native side differ.

export const CONNECTION_STATES = [
	'IDLE',
	'PREPARING',
	'CONNECTING',
	'CONNECTED',
	'RECONNECTING',
	'DISCONNECTING',
	'FAILED',
] as const

export const CONNECTION_EVENTS = [
	'start',
	'core_spawned',
	'core_ready',
	'core_exited',
	'stop',
	'stopped',
	'fail',
	'retry',
] as const

export const CONNECTION_MODES = [
	'system',
	'tun',
	'manual',
] as const

export type ConnectionState = (typeof CONNECTION_STATES)[number]
export type ConnectionEvent = (typeof CONNECTION_EVENTS)[number]
export type ConnectionMode = (typeof CONNECTION_MODES)[number]

// Every move of the connection: [from, event, to].
export const CONNECTION_TRANSITIONS: ReadonlyArray<readonly [ConnectionState, ConnectionEvent, ConnectionState]> = [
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
