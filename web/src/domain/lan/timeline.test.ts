import { describe, expect, it } from 'vitest'

import type { TransferRecord } from '@/bridge/types'
import { historyItem, progressOf, type TimelineItem, liveItem } from './records'
import { buildTimeline, dayDifference, showsDivider, timeLabel } from './timeline'

const PEER = 'FP-B'

function done(id: string, direction: 'send' | 'receive', finishedAt: number | null, text: string | null = null): TimelineItem {
	return historyItem({ id, direction, peerAlias: 'B', peerFingerprint: PEER, fileName: text ? '' : `${id}.bin`, size: 10, state: 'COMPLETED', finishedAt, savePath: null, text })
}

function live(id: string, state = 'TRANSFERRING', peer = PEER, direction = 'send'): TransferRecord {
	return { id, direction, peerAlias: 'B', peerFingerprint: peer, fileName: `${id}.bin`, size: 100, state, savePath: '/tmp/x' }
}

const keys = (items: TimelineItem[]) => items.map(item => `${item.direction}:${item.id}${item.live ? '*' : ''}`)

describe('timeline merge', () => {
	it.each([
		{
			name: 'history first, then the live transfers of this peer in their order',
			history: [done('h1', 'send', 100), done('h2', 'receive', 200, 'hi')],
			live: [live('t2'), live('t1'), live('other', 'TRANSFERRING', 'FP-C')],
			expected: ['send:h1', 'receive:h2', 'send:t2*', 'send:t1*'],
			peer: PEER,
		},
		{
			name: 'a task the history already holds is shown once, as the finished item',
			history: [done('t1', 'send', 100)],
			live: [live('t1')],
			expected: ['send:t1'],
			peer: PEER,
		},
		{
			name: 'a sent and a received item may share an id',
			history: [done('x', 'send', 100)],
			live: [live('x', 'TRANSFERRING', PEER, 'receive')],
			expected: ['send:x', 'receive:x*'],
			peer: PEER,
		},
		{
			name: 'the same history row twice is kept once',
			history: [done('h1', 'send', 100), done('h1', 'send', 100)],
			live: [],
			expected: ['send:h1'],
			peer: PEER,
		},
		{
			name: 'no peer chosen: no live transfer belongs',
			history: [],
			live: [live('t1', 'TRANSFERRING', '')],
			expected: [],
			peer: 'none',
		},
	])('$name', ({ history, live: records, expected, peer }) => {
		expect(keys(buildTimeline(history, records, peer))).toEqual(expected)
	})

	it('reads odd history rows without breaking', () => {
		const item = historyItem({ id: 'a', peerFingerprint: PEER, size: -4, finishedAt: 'yesterday', direction: 'up' })
		expect(item).toMatchObject({ size: 0, finishedAt: null, direction: 'receive', text: null, savePath: null, live: false })
	})
})

describe('progress of a live item', () => {
	const item = liveItem(live('t1'))
	it.each([
		{ name: 'no progress yet: nothing of its size', progress: undefined, expected: { done: 0, total: 100, percent: 0 } },
		{ name: 'total 0 shows 0 %', progress: { bytesDone: 5, bytesTotal: 0 }, expected: { done: 0, total: 0, percent: 0 } },
		{ name: 'done beyond total shows 100 %', progress: { bytesDone: 500, bytesTotal: 200 }, expected: { done: 200, total: 200, percent: 100 } },
		{ name: 'floored percentage', progress: { bytesDone: 199, bytesTotal: 200 }, expected: { done: 199, total: 200, percent: 99 } },
		{ name: 'negative done counts as none', progress: { bytesDone: -3, bytesTotal: 200 }, expected: { done: 0, total: 200, percent: 0 } },
	])('$name', ({ progress, expected }) => {
		const record = progress ? { taskId: 't1', speedBps: 0, etaSecs: 0, ...progress } : undefined
		expect(progressOf(item, record)).toEqual(expected)
	})
})

describe('time dividers', () => {
	it.each([
		{ gap: 299, dividers: [true, false] },
		{ gap: 300, dividers: [true, true] },
	])('items $gap s apart', ({ gap, dividers }) => {
		const items = [done('a', 'send', 1000), done('b', 'send', 1000 + gap)]
		expect(items.map((_, index) => showsDivider(items, index))).toEqual(dividers)
	})

	it('a live item has none, and the next finished item after it has one', () => {
		const items = [done('a', 'send', 1000), liveItem(live('t')), done('b', 'send', 1010)]
		expect(items.map((_, index) => showsDivider(items, index))).toEqual([true, false, true])
	})
})

describe('time labels', () => {
	const now = new Date(2026, 11, 17, 0, 30)
	const at = (date: Date) => date.getTime() / 1000
	it.each([
		{ name: 'today: the time alone', then: new Date(2026, 11, 17, 0, 5), expected: '00:05' },
		{ name: 'yesterday at 23:59, 31 minutes ago', then: new Date(2026, 11, 16, 23, 59), expected: 'Yesterday 23:59' },
		{ name: 'within a week: the weekday', then: new Date(2026, 11, 14, 9, 7), expected: 'Mon 09:07' },
		{ name: 'a week or more: month and day', then: new Date(2026, 11, 10, 18, 30), expected: '12/10 18:30' },
	])('$name', ({ then, expected }) => {
		expect(timeLabel(at(then), now, 'en-US', 'Yesterday')).toBe(expected)
	})

	it('counts calendar days, not 24-hour spans', () => {
		expect(dayDifference(new Date(2026, 11, 16, 23, 59), new Date(2026, 11, 17, 0, 1))).toBe(1)
		expect(dayDifference(new Date(2026, 11, 17, 0, 1), new Date(2026, 11, 17, 23, 59))).toBe(0)
	})
})
