import type { TransferRecord } from '@/bridge/types'
import { formatDateTime } from '@/domain/datetime'
import { itemKey, liveItem, type TimelineItem } from './records'

// The conversation with one peer as the page draws it: the history the
// service answered (oldest first), then that peer's transfers still under
// way, in the order they began. A task the history already holds is shown
// once, as the finished item, even while its last "lan://transfer" has not
// arrived yet.
export function buildTimeline(history: readonly TimelineItem[], live: readonly TransferRecord[], peer: string): TimelineItem[] {
	const seen = new Set<string>()
	const timeline: TimelineItem[] = []
	for (const item of history) {
		const key = itemKey(item)
		if (!seen.has(key)) {
			seen.add(key)
			timeline.push(item)
		}
	}
	for (const record of live) {
		if (record.peerFingerprint !== peer) {
			continue
		}
		const item = liveItem(record)
		const key = itemKey(item)
		if (!seen.has(key)) {
			seen.add(key)
			timeline.push(item)
		}
	}
	return timeline
}

// Items closer than this to the previous one share its time divider.
export const DIVIDER_GAP_SECONDS = 300

// Whether a time divider stands above item `index`: it has a finish time
// and the item before has none, or finished at least 5 minutes earlier.
export function showsDivider(timeline: readonly TimelineItem[], index: number): boolean {
	const at = timeline[index]?.finishedAt
	if (at === null || at === undefined) {
		return false
	}
	const before = index > 0 ? timeline[index - 1].finishedAt : null
	return before === null || at - before >= DIVIDER_GAP_SECONDS
}

function midnight(date: Date): number {
	return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime()
}

// Days between the local midnights of `now` and of `then` (rounded: a day
// with a clock change is not a whole 24 hours).
export function dayDifference(then: Date, now: Date): number {
	return Math.round((midnight(now) - midnight(then)) / 86_400_000)
}

// The divider's label of a finish time (Unix seconds): the time alone for
// today, "Yesterday" and the time, the weekday within a week, else month
// and day; always a 24-hour clock in the interface's locale.
export function timeLabel(finishedAt: number, now: Date, locale: string, yesterday: string): string {
	const then = new Date(finishedAt * 1000)
	const time = formatDateTime(then, locale, 'hourMinute')
	const days = dayDifference(then, now)
	if (days <= 0) {
		return time
	}
	if (days === 1) {
		return `${yesterday} ${time}`
	}
	if (days < 7) {
		return `${formatDateTime(then, locale, 'weekday')} ${time}`
	}
	return `${formatDateTime(then, locale, 'monthDay')} ${time}`
}
