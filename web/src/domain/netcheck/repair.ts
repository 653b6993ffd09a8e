import type { Message } from '../i18n/message'
import type { NetworkCheckAnswer } from './verdicts'

// The network repair model: three items in a fixed order, each with a state
// read from a network check and moved by a repair.

export const REPAIR_ITEMS = ['connection', 'systemProxy', 'dns'] as const
export type RepairItem = typeof REPAIR_ITEMS[number]

export type RepairItemState =
	| 'checking' | 'ok' | 'problem' | 'fixing' | 'pending' | 'unresolved' | 'fixed' | 'failed' | 'off' | 'unknown'

export const REPAIR_LABELS: Record<RepairItem, string> = {
	connection: 'secnet.itemConnection',
	systemProxy: 'secnet.itemProxy',
	dns: 'secnet.itemDns',
}

export const REPAIR_ACTIONS: Record<RepairItem, string> = {
	connection: 'secnet.actionConnection',
	systemProxy: 'secnet.actionProxy',
	dns: 'secnet.actionDns',
}

const STATE_LABELS: Record<RepairItemState, string> = {
	checking: 'secnet.statusChecking',
	ok: 'secnet.statusOk',
	problem: 'secnet.statusProblem',
	fixing: 'secnet.statusFixing',
	pending: 'secnet.statusPending',
	unresolved: 'secnet.statusUnresolved',
	fixed: 'secnet.statusFixed',
	failed: 'secnet.statusFailed',
	off: 'secnet.statusOff',
	unknown: 'secnet.statusUnknown',
}

export function repairStateLabel(state: RepairItemState): string {
	return STATE_LABELS[state]
}

export function repairStateTone(state: RepairItemState): 'ok' | 'bad' | 'muted' | 'idle' {
	if (state === 'ok' || state === 'fixed') {
		return 'ok'
	}
	if (state === 'problem' || state === 'failed' || state === 'unresolved') {
		return 'bad'
	}
	return state === 'checking' || state === 'fixing' || state === 'pending' ? 'muted' : 'idle'
}

export type RepairStates = Record<RepairItem, RepairItemState>

const READ_STATES = new Set(['ok', 'problem', 'off', 'unknown'])

function readState(value: unknown): RepairItemState | undefined {
	return typeof value === 'string' && READ_STATES.has(value) ? value as RepairItemState : undefined
}

// The items as a check answer reads them.
export function statesFromCheck(answer: NetworkCheckAnswer): RepairStates {
	return {
		connection: readState(answer.repair?.connection) ?? (answer.connected ? 'unknown' : 'off'),
		systemProxy: readState(answer.repair?.systemProxy) ?? (answer.connected && answer.mode === 'system' ? 'unknown' : 'off'),
		dns: answer.dnsOk ? 'ok' : 'problem',
	}
}

export interface RepairEntry {
	key: RepairItem
	error?: Message
}

export interface ItemOutcome {
	state: RepairItemState
	detail?: Message
}

// What a repaired item shows after the check that followed the repair.
export function repairedItem(entry: RepairEntry | undefined, reread: RepairItemState): ItemOutcome {
	if (entry === undefined) {
		return { state: 'unknown' }
	}
	if (entry.error !== undefined) {
		return { state: 'failed', detail: entry.error }
	}
	if (reread === 'ok') {
		return { state: 'fixed' }
	}
	if (reread === 'problem') {
		return { state: 'unresolved', detail: 'secnet.repairStillProblem' }
	}
	return { state: reread }
}

// Every item ok, fixed or off: nothing left to repair.
export function nothingToRepair(states: RepairStates): boolean {
	return REPAIR_ITEMS.every(item => ['ok', 'fixed', 'off'].includes(states[item]))
}
