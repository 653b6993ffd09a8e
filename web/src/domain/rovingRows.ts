// Keyboard movement through a long list that is a single tab stop: one row
// is active (the one that takes focus), and the keys move it by place in the
// list, never by the order of the elements on the page (a list that reuses
// its row elements keeps them in another order).

// Rows moved by Page Up / Page Down: those that fit wholly in view, less
// one, so the row the focus left is still on screen after the page turn.
export function rowsPerPage(viewportHeight: number, rowExtent: number): number {
	if (!(rowExtent > 0) || !(viewportHeight > 0)) {
		return 1
	}
	return Math.max(1, Math.floor(viewportHeight / rowExtent) - 1)
}

// The same for rows of their own heights (`extentOf(index)`, the gap
// below included): the rows from `from` on (`direction` 1) or back
// (-1) that fit wholly in the view, less one.
export function rowsPerPageFrom(viewportHeight: number, from: number, direction: 1 | -1, count: number,
	extentOf: (index: number) => number): number {
	let fitted = 0
	let used = 0
	for (let index = from; index >= 0 && index < count; index += direction) {
		used += extentOf(index)
		if (used > viewportHeight) {
			break
		}
		fitted++
	}
	return Math.max(1, fitted - 1)
}

// The active place within a list of `count` rows: -1 when it has none (an
// empty list), otherwise the nearest row, so a list that shrank under the
// active row keeps one.
export function clampRow(index: number, count: number): number {
	if (count <= 0) {
		return -1
	}
	return Math.min(count - 1, Math.max(0, Number.isFinite(index) ? Math.trunc(index) : 0))
}

// The active row after a key, or null when the key does not move it (the
// caller then leaves the key to the page).
export function rowAfterKey(key: string, active: number, count: number, page: number): number | null {
	if (count <= 0) {
		return null
	}
	const from = clampRow(active, count)
	const step = Math.max(1, Math.trunc(page))
	switch (key) {
	case 'ArrowDown': return clampRow(from + 1, count)
	case 'ArrowUp': return clampRow(from - 1, count)
	case 'PageDown': return clampRow(from + step, count)
	case 'PageUp': return clampRow(from - step, count)
	case 'Home': return 0
	case 'End': return count - 1
	default: return null
	}
}

// The first row wholly in view, scrolled `scrollTop` pixels down: where the
// focus lands when it enters a list whose active row has scrolled away.
export function firstRowInView(scrollTop: number, rowExtent: number, count: number): number {
	if (!(rowExtent > 0)) {
		return clampRow(0, count)
	}
	return clampRow(Math.ceil(Math.max(0, scrollTop) / rowExtent), count)
}
