// Arithmetic of the virtualised lists: items laid out in rows of a fixed
// number of columns, and the "follow the newest line" decision of a log view.

// Splits `items` into rows of `columns` items, in order.
export function toRows<T>(items: readonly T[], columns: number): T[][] {
	const width = Math.max(1, Math.floor(columns))
	const rows: T[][] = []
	for (let i = 0; i < items.length; i += width) {
		rows.push(items.slice(i, i + width))
	}
	return rows
}

// The height a row occupies in the scroll area: the item and the gap below
// it, except after the last row.
export function rowExtent(itemHeight: number, gap: number): number {
	return itemHeight + gap
}

export function totalHeight(rows: number, itemHeight: number, gap: number): number {
	return rows <= 0 ? 0 : rows * itemHeight + (rows - 1) * gap
}

// A view sticks to the bottom while its bottom edge is within `slack`
// pixels of the end; a user who scrolled up stops following.
export function atBottom(scrollTop: number, clientHeight: number, scrollHeight: number, slack = 32): boolean {
	return scrollHeight - (scrollTop + clientHeight) <= slack
}
