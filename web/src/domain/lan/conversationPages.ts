import { MAX_TEXT_BYTES, utf8Length } from './composer'
import { itemKey, type TimelineItem } from './records'

// The conversation is read a page at a time, newest first: a page holds at
// most PAGE_ROWS entries and PAGE_TEXT_BYTES of text (the service's limits),
// so a device that sent many long texts never makes one read carry them all.
export const PAGE_ROWS = 500
export const PAGE_TEXT_BYTES = 1024 * 1024

export interface PageCursor {
	beforeId: string
	beforeFinishedAt: number | null
}

// Where the page before `items` (oldest first) starts; none for no items.
export function cursorBefore(items: readonly TimelineItem[]): PageCursor | null {
	const oldest = items[0]
	return oldest ? { beforeId: oldest.id, beforeFinishedAt: oldest.finishedAt } : null
}

// Whether an earlier page may exist after this one: the page was cut by one
// of the limits. A page cut by its text has less room left than the longest
// text would need.
export function mayHaveEarlier(page: readonly TimelineItem[]): boolean {
	if (page.length >= PAGE_ROWS) {
		return true
	}
	const bytes = page.reduce((sum, item) => sum + (item.text === null ? 0 : utf8Length(item.text)), 0)
	return bytes > PAGE_TEXT_BYTES - MAX_TEXT_BYTES
}

// Whether `a` comes before `b` in the conversation's order (finish time,
// none first, then id).
function before(a: TimelineItem, b: TimelineItem): boolean {
	if (a.finishedAt !== b.finishedAt) {
		if (a.finishedAt === null) {
			return true
		}
		if (b.finishedAt === null) {
			return false
		}
		return a.finishedAt < b.finishedAt
	}
	return a.id < b.id
}

// The newest page read again (a text arrived, a transfer ended) over what
// is shown: the earlier pages already read stay, older than the page.
export function withNewestPage(shown: readonly TimelineItem[], page: readonly TimelineItem[]): TimelineItem[] {
	const first = page[0]
	if (!first) {
		return [...page]
	}
	const inPage = new Set(page.map(itemKey))
	const older = shown.filter(item => before(item, first) && !inPage.has(itemKey(item)))
	return [...older, ...page]
}

// An earlier page put before what is shown.
export function withEarlierPage(shown: readonly TimelineItem[], page: readonly TimelineItem[]): TimelineItem[] {
	const seen = new Set(shown.map(itemKey))
	return [...page.filter(item => !seen.has(itemKey(item))), ...shown]
}
