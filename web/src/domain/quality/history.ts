// The connection results of the last runs, per node, oldest first.

export const HISTORY_LIMIT = 10

export interface HistoryEntry {
	checkedAt: string
	samples: (number | null)[]
}

export type History = ReadonlyMap<string, readonly HistoryEntry[]>

export function appendHistory(history: History, nodeId: string, entry: HistoryEntry): Map<string, HistoryEntry[]> {
	const next = new Map([...history].map(([id, list]) => [id, [...list]]))
	const list = [...(next.get(nodeId) ?? []), entry]
	next.set(nodeId, list.slice(Math.max(0, list.length - HISTORY_LIMIT)))
	return next
}
