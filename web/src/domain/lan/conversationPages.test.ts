import { describe, expect, it } from 'vitest'

import { cursorBefore, mayHaveEarlier, PAGE_ROWS, withEarlierPage, withNewestPage } from './conversationPages'
import { historyItem, type TimelineItem } from './records'

function row(id: string, finishedAt: number | null, text: string | null = null): TimelineItem {
	return historyItem({ id, direction: 'receive', peerAlias: 'B', peerFingerprint: 'P', fileName: text === null ? `${id}.bin` : '', size: 1, state: 'COMPLETED', finishedAt, savePath: null, text })
}
const ids = (items: TimelineItem[]) => items.map(item => item.id)

describe('conversation pages', () => {
	it('tells a page cut by one of its limits from the last one', () => {
		expect(mayHaveEarlier([])).toBe(false)
		expect(mayHaveEarlier([row('a', 1, 'short')])).toBe(false)
		expect(mayHaveEarlier(Array.from({ length: PAGE_ROWS }, (_, i) => row(`r${i}`, i)))).toBe(true)
		// Sixteen texts of 65,000 bytes: the seventeenth did not fit.
		expect(mayHaveEarlier(Array.from({ length: 16 }, (_, i) => row(`t${i}`, i, 'x'.repeat(65_000))))).toBe(true)
	})

	it('reads the page before the oldest item shown', () => {
		expect(cursorBefore([])).toBeNull()
		expect(cursorBefore([row('a', null), row('b', 5)])).toEqual({ beforeId: 'a', beforeFinishedAt: null })
	})

	it('keeps the earlier pages when the newest is read again', () => {
		const shown = withEarlierPage([row('c', 3), row('d', 4)], [row('a', 1), row('b', 3), row('c', 3)])
		expect(ids(shown)).toEqual(['a', 'b', 'c', 'd'])
		expect(ids(withNewestPage(shown, [row('c', 3), row('d', 4), row('e', 9)]))).toEqual(['a', 'b', 'c', 'd', 'e'])
		expect(ids(withNewestPage(shown, []))).toEqual([])
	})
})
