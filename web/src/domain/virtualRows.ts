// Arithmetic of the virtualised lists: items laid out in rows of a fixed
// number of columns, and the "follow the newest line" decision of a log view.

// Rows of `columns` items, in item order: how many, and the items of one
// row. Only the rows in view are ever sliced, so a long list costs nothing
// per refresh beyond its length.
export function rowCount(items: number, columns: number): number {
	return Math.ceil(Math.max(0, items) / Math.max(1, Math.floor(columns)))
}

export function rowItems<T>(items: readonly T[], row: number, columns: number): T[] {
	const width = Math.max(1, Math.floor(columns))
	return items.slice(row * width, row * width + width)
}

// The height a row occupies in the scroll area: the item and the gap below
// it, except after the last row.
export function rowExtent(itemHeight: number, gap: number): number {
	return itemHeight + gap
}

export function totalHeight(rows: number, itemHeight: number, gap: number): number {
	return rows <= 0 ? 0 : rows * itemHeight + (rows - 1) * gap
}

// The key of a shown row when its element is reused: its place in the
// rendered window, counted modulo the window's length. Any run of
// `windowLength` consecutive rows gets distinct keys, and a scroll that
// replaces the window reuses the elements of the rows that left instead of
// creating new ones.
export function recycledKey(index: number, windowLength: number): number {
	return index % Math.max(1, windowLength)
}

// The rows of a recycled window in the order of their keys: each element
// keeps its place among its siblings for as long as the window keeps its
// length, so a scroll patches the rows that changed and moves none (a moved
// element is taken out of the page's layout and put back, its style and
// layout computed anew). The rows sit at their own offsets, so the order of
// the elements does not change what is shown.
export function inKeyOrder<T extends { index: number }>(rows: readonly T[]): T[] {
	if (rows.length === 0) {
		return []
	}
	const first = rows.findIndex(row => recycledKey(row.index, rows.length) === 0)
	return first <= 0 ? [...rows] : [...rows.slice(first), ...rows.slice(0, first)]
}

// The rows to render around the ones in view: `overscan` on each side, and
// at either end of the list the ones missing there taken from the other
// side, so that the window keeps one length wherever it is scrolled
// (`capacity` rows: the most that fit in view, plus the overscan). A window
// that changed length would give most rows new keys.
export function fixedWindow(firstShown: number, lastShown: number, count: number, overscan: number, capacity: number): number[] {
	if (count <= 0) {
		return []
	}
	const length = Math.min(count, Math.max(capacity, lastShown - firstShown + 1 + 2 * overscan))
	const start = Math.min(Math.max(0, firstShown - overscan), count - length)
	return Array.from({ length }, (_, i) => start + i)
}

// A view sticks to the bottom while its bottom edge is within `slack`
// pixels of the end; a user who scrolled up stops following.
export function atBottom(scrollTop: number, clientHeight: number, scrollHeight: number, slack = 32): boolean {
	return scrollHeight - (scrollTop + clientHeight) <= slack
}
