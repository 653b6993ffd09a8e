import type { HistoryRecord, TransferProgress, TransferRecord } from '@/bridge/types'

// The LAN records the page shows, read from what the native side sends:
// every field checked, since a record with a missing or odd field must not
// break the timeline.

export const TERMINAL_STATES: ReadonlySet<string> = new Set(['COMPLETED', 'FAILED', 'CANCELED'])

const STATE_KEYS: Readonly<Record<string, string>> = {
	PENDING: 'lan.statePending',
	WAITING_APPROVAL: 'lan.stateWaiting',
	TRANSFERRING: 'lan.stateTransferring',
	PAUSED: 'lan.statePaused',
	COMPLETED: 'lan.stateCompleted',
	FAILED: 'lan.stateFailed',
	CANCELED: 'lan.stateCanceled',
}

// The message key of a transfer state; a state we do not know is shown as
// it came (a literal, never looked up).
export function stateKey(state: string): string | null {
	return STATE_KEYS[state] ?? null
}

export function isTerminal(state: string): boolean {
	return TERMINAL_STATES.has(state)
}

// One entry of the conversation: a text message (`text` set) or a file, from
// the history or a transfer still under way (`live`).
export interface TimelineItem {
	id: string
	direction: 'send' | 'receive'
	peerAlias: string
	peerFingerprint: string
	fileName: string
	size: number
	state: string
	finishedAt: number | null
	savePath: string | null
	text: string | null
	live: boolean
}

function text(value: unknown): string {
	return typeof value === 'string' ? value : ''
}

function optionalText(value: unknown): string | null {
	return typeof value === 'string' ? value : null
}

function size(value: unknown): number {
	return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0
}

export function direction(value: unknown): 'send' | 'receive' {
	return value === 'send' ? 'send' : 'receive'
}

// A conversation answer's row as a timeline item.
export function historyItem(record: HistoryRecord): TimelineItem {
	const finished = record.finishedAt
	return {
		id: text(record.id),
		direction: direction(record.direction),
		peerAlias: text(record.peerAlias),
		peerFingerprint: text(record.peerFingerprint),
		fileName: text(record.fileName),
		size: size(record.size),
		state: text(record.state),
		finishedAt: typeof finished === 'number' && Number.isFinite(finished) ? finished : null,
		savePath: optionalText(record.savePath),
		text: optionalText(record.text),
		live: false,
	}
}

// A transfer still under way as a timeline item.
export function liveItem(record: TransferRecord): TimelineItem {
	return {
		id: text(record.id),
		direction: direction(record.direction),
		peerAlias: text(record.peerAlias),
		peerFingerprint: text(record.peerFingerprint),
		fileName: text(record.fileName),
		size: size(record.size),
		state: text(record.state),
		finishedAt: null,
		savePath: optionalText(record.savePath),
		text: null,
		live: true,
	}
}

// Items are told apart by id and direction together: a sent and a received
// item may share an id.
export function itemKey(item: { id: string, direction: string }): string {
	return `${direction(item.direction)}:${item.id}`
}

export interface ProgressView {
	done: number
	total: number
	percent: number
}

// The progress of a live item: the last progress record's figures, else
// nothing of the item's size; done kept within 0..total.
export function progressOf(item: TimelineItem, progress: TransferProgress | undefined): ProgressView {
	const reported = progress && Number.isFinite(progress.bytesTotal) ? progress.bytesTotal : undefined
	const total = Math.max(0, reported ?? item.size)
	const rawDone = progress && Number.isFinite(progress.bytesDone) ? progress.bytesDone : 0
	const done = Math.min(total, Math.max(0, rawDone))
	const percent = total === 0 ? 0 : Math.floor(done / total * 100)
	return { done, total, percent }
}
