import type { ConnectionRow, ConnectionsView } from './apps'

// The connections list as the native side sends it when told which view
// the page holds ({session, revision}): rows the page already has come
// short. An active row comes as [id, upload, download, uploadSpeed,
// downloadSpeed], or as its id alone when those numbers have not changed;
// a closed one as its id; new rows come whole. This keeps the refresh of
// thousands of connections from decoding megabytes of text that the page
// already holds.

export type ShortActiveRow = [id: string, upload: number, download: number, uploadSpeed: number, downloadSpeed: number]

export interface ConnectionsAnswer extends Omit<ConnectionsView, 'active' | 'closed'> {
	revision?: number
	active: Array<ConnectionRow | ShortActiveRow | string>
	closed: Array<ConnectionRow | string>
}

export interface ViewMark {
	session: number
	revision: number
}

// The mark to send with the next read, or none for a whole answer.
export function viewMark(view: ConnectionsView): ViewMark | undefined {
	return view.revision !== undefined && view.session > 0 ? { session: view.session, revision: view.revision } : undefined
}

// Finds held rows by id. Rows keep their order from one answer to the next
// (new ones come first, ended ones drop out), so the row after the last one
// found is nearly always the next one asked for; a map is built only when
// that guess fails.
function rowFinder(rows: readonly ConnectionRow[]): (id: string) => ConnectionRow | undefined {
	const LOOK_AHEAD = 8
	let next = 0
	let byId: Map<string, ConnectionRow> | undefined
	return id => {
		const end = Math.min(rows.length, next + LOOK_AHEAD)
		for (let i = next; i < end; i++) {
			if (rows[i]!.id === id) {
				next = i + 1
				return rows[i]
			}
		}
		if (!byId) {
			byId = new Map()
			for (const row of rows) {
				byId.set(row.id, row)
			}
		}
		return byId.get(id)
	}
}

// Written out rather than spread: one object shape for every row, and
// several times quicker over ten thousand rows.
function withNumbers(before: ConnectionRow, upload: number, download: number, uploadSpeed: number, downloadSpeed: number): ConnectionRow {
	return {
		id: before.id,
		metadata: before.metadata,
		upload,
		download,
		start: before.start,
		chains: before.chains,
		rule: before.rule,
		rulePayload: before.rulePayload,
		uploadSpeed,
		downloadSpeed,
	}
}

// The new view from the held one and an answer. Rows whose numbers did not
// change keep their object, so that what shows them need not be redrawn.
// Answers null when a short row names a row the held view does not have
// (the answer belongs to another view): the caller then asks for all.
export function mergeConnectionsAnswer(held: ConnectionsView, answer: ConnectionsAnswer): ConnectionsView | null {
	const findActive = rowFinder(held.active)
	const findClosed = rowFinder(held.closed)
	const active: ConnectionRow[] = new Array<ConnectionRow>(answer.active.length)
	for (let i = 0; i < answer.active.length; i++) {
		const entry = answer.active[i]!
		if (typeof entry === 'string') {
			const before = findActive(entry)
			if (!before) {
				return null
			}
			active[i] = before
			continue
		}
		if (!Array.isArray(entry)) {
			active[i] = entry
			continue
		}
		// Indexed rather than destructured: no iterator per row.
		const id = entry[0]
		const upload = entry[1]
		const download = entry[2]
		const uploadSpeed = entry[3]
		const downloadSpeed = entry[4]
		const before = findActive(id)
		if (!before) {
			return null
		}
		active[i] = before.upload === upload && before.download === download
			&& before.uploadSpeed === uploadSpeed && before.downloadSpeed === downloadSpeed
			? before
			: withNumbers(before, upload, download, uploadSpeed, downloadSpeed)
	}
	const closed: ConnectionRow[] = new Array<ConnectionRow>(answer.closed.length)
	for (let i = 0; i < answer.closed.length; i++) {
		const entry = answer.closed[i]!
		if (typeof entry !== 'string') {
			closed[i] = entry
			continue
		}
		const before = findClosed(entry)
		if (!before) {
			return null
		}
		closed[i] = before
	}
	return { ...answer, active, closed }
}
