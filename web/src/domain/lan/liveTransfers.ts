import type { ApprovalRequest, HistoryRecord, IncomingOffer, TransferProgress, TransferRecord } from '@/bridge/types'
import { isTerminal } from './records'

// What the "lan://" events do to the page's state, as pure functions: the
// transfers under way with their progress, the approval queues, and which
// events reload the open conversation.

export interface LiveTransfers {
	// Records whose state is not final, for every peer, in the order they began.
	live: TransferRecord[]
	progress: Record<string, TransferProgress>
	// Tasks seen ending, newest last: a list answer still holding one of them
	// (asked before it ended) must not bring it back.
	ended: string[]
}

export const ENDED_MEMORY = 256

export function emptyLiveTransfers(): LiveTransfers {
	return { live: [], progress: {}, ended: [] }
}

export interface TransferEffect {
	next: LiveTransfers
	// The open conversation must be read again (its task ended).
	reload: boolean
	// A new transfer of the open conversation: the timeline scrolls to it.
	appended: boolean
}

// A "lan://transfer": a final state drops the task and its progress; any
// other state replaces the record with the same id, or appends it.
export function applyTransfer(state: LiveTransfers, record: TransferRecord, currentPeer: string): TransferEffect {
	const ours = currentPeer !== '' && record.peerFingerprint === currentPeer
	if (isTerminal(record.state)) {
		const progress = { ...state.progress }
		delete progress[record.id]
		const ended = [...state.ended.filter(id => id !== record.id), record.id].slice(-ENDED_MEMORY)
		return { next: { live: state.live.filter(live => live.id !== record.id), progress, ended }, reload: ours, appended: false }
	}
	const index = state.live.findIndex(live => live.id === record.id)
	if (index >= 0) {
		const live = [...state.live]
		live[index] = record
		return { next: { ...state, live }, reload: false, appended: false }
	}
	return { next: { ...state, live: [...state.live, record] }, reload: false, appended: ours }
}

// The answer of `lan_list_transfers`: its unfinished records join those the
// events already brought (an event is never older than the list's copy of
// its task, so the event's record stays).
export function applyTransferList(state: LiveTransfers, records: readonly TransferRecord[]): LiveTransfers {
	const known = new Set(state.live.map(record => record.id))
	const ended = new Set(state.ended)
	const added = records.filter(record => !isTerminal(record.state) && !known.has(record.id) && !ended.has(record.id))
	return added.length === 0 ? state : { ...state, live: [...state.live, ...added] }
}

export function applyProgress(state: LiveTransfers, progress: TransferProgress): LiveTransfers {
	return { ...state, progress: { ...state.progress, [progress.taskId]: progress } }
}

// "lan://text": the open conversation is read again; a text from anyone
// else is announced.
export function textEffect(record: HistoryRecord, currentPeer: string): 'reload' | 'notice' {
	return currentPeer !== '' && record.peerFingerprint === currentPeer ? 'reload' : 'notice'
}

// An approval queue: the first is shown, the rest wait in arrival order;
// the same request twice is kept once.
export function enqueue<T>(queue: readonly T[], item: T, id: (entry: T) => string): T[] {
	const key = id(item)
	return queue.some(entry => id(entry) === key) ? [...queue] : [...queue, item]
}

// Removes the answered entry (which need no longer be the first).
export function dequeue<T>(queue: readonly T[], key: string, id: (entry: T) => string): T[] {
	return queue.filter(entry => id(entry) !== key)
}

export const pairId = (request: ApprovalRequest) => request.requestId
export const offerId = (offer: IncomingOffer) => offer.taskId
