import { logTimestamp } from './activityLine'
import { maskSecrets } from './mask'

// The rows of the logs page: the native buffer's lines with the front end's
// activity lines not yet in it put among them by their time, each with its
// time, level, source and message. The buffer's order is the order its
// lines were written and is never re-sorted: lines of one second keep what
// happened first first, and a clock that was set back does not shuffle them.
// The TUN service's lines are the exception: it relays its log in batches
// with its heartbeats, each line stamped by the service when it wrote it
// (its own lines and its core's, not always in that order), so such a line
// shows at its own time and stands among the others by it.

export type LogLevel = 'TRACE' | 'DEBUG' | 'INFO' | 'WARN' | 'ERROR'
export type LogSource = 'client' | 'core' | 'tun'

export interface LogRow {
	id: string
	time: string
	level: LogLevel
	source: LogSource
	message: string
	text: string
}

export const ROW_LIMIT = 5000

const TIME = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:\.\d+)?/
const WORDS = 'TRACE|DEBUG|INFO|WARN|WARNING|ERROR|FATAL|PANIC'
const BRACKETED = new RegExp(`\\[(${WORDS})\\]`)
const BEFORE_BRACKET = new RegExp(`\\b(${WORDS})\\[`)
const LEADING = new RegExp(`^(${WORDS})\\b`)
// The level at the head of a message, bracketed or as a bare word, is the
// level column's: the message does not repeat it.
const LEADING_TAG = new RegExp(`^(?:\\[(?:${WORDS})\\]|(?:${WORDS})(?=[\\s[]))\\s*`)
const CORE_LEVEL = /\b(?:TRACE|DEBUG|INFO|WARN|ERROR|FATAL|PANIC)\[/
const CORE_ROUTE = /\b(?:inbound|outbound)\//
// The core writes each line as "LEVEL text" (the client turns its time stamps
// off); the client's own lines are message keys and texts, never led by a
// bare level word. The buffer's own time stamp comes first.
const CORE_LINE = /^(?:\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\s+)?(?:TRACE|DEBUG|INFO|WARN|WARNING|ERROR|FATAL|PANIC)\s/

function levelOf(word: string): LogLevel {
	if (word === 'WARNING') {
		return 'WARN'
	}
	if (word === 'FATAL' || word === 'PANIC') {
		return 'ERROR'
	}
	return word as LogLevel
}

// The earliest level mention; at one place the bracketed form wins.
export function findLevel(rest: string): LogLevel {
	const candidates: Array<[number, number, string]> = []
	const bracketed = BRACKETED.exec(rest)
	if (bracketed) {
		candidates.push([bracketed.index, 0, bracketed[1] as string])
	}
	const before = BEFORE_BRACKET.exec(rest)
	if (before) {
		candidates.push([before.index, 1, before[1] as string])
	}
	const leading = LEADING.exec(rest)
	if (leading) {
		candidates.push([0, 1, leading[1] as string])
	}
	candidates.sort((a, b) => a[0] - b[0] || a[1] - b[1])
	return candidates[0] ? levelOf(candidates[0][2]) : 'INFO'
}

export function nativeSource(raw: string): LogSource {
	if (raw.includes('[TUN]')) {
		return 'tun'
	}
	return CORE_LINE.test(raw) || CORE_LEVEL.test(raw) || CORE_ROUTE.test(raw) ? 'core' : 'client'
}

// One form for every row's text (copy, export, details), whichever way the
// line gave its level: time, two spaces, the bracketed level, the message.
export function rowText(time: string, level: LogLevel, message: string): string {
	return `${time === '' ? '' : `${time}  `}[${level}] ${message}`
}

// The parts of a raw line: its time stamp ('' without one) and its text
// with a leading bracketed level taken off, the form in which the page's
// activity lines and the native buffer's copies of them compare equal.
function lineParts(raw: string): [string, string] {
	const time = TIME.exec(raw)?.[0] ?? ''
	return [time, raw.slice(time.length).trim().replace(/^\[[A-Z]+\]\s*/, '')]
}

// Seconds since the epoch of a buffer time stamp (local time); NaN without one.
function secondsOf(time: string): number {
	return time === '' ? Number.NaN : new Date(time.replace(' ', 'T')).getTime() / 1000
}

// How far apart a page's line and the native buffer's copy of it may be
// stamped: the two clocks read the same second at different moments.
const SAME_LINE_SECONDS = 2

// Whether the native buffer holds `text` (a message text, as a line's text)
// stamped within `seconds` of `at`: a line the native side logged itself, or
// one a page wrote into it, needs no second copy.
export function nativeLogHolds(native: readonly string[], text: string, at: Date, seconds: number): boolean {
	const now = at.getTime() / 1000
	return native.some(line => {
		const [time, rest] = lineParts(line)
		return rest === text && Math.abs(secondsOf(time) - now) <= seconds
	})
}

// The service's stamp at the head of a TUN line: date and time (a blank or
// "T" between, fractions of a second allowed) with an optional zone after
// it, or a zone before it the way the core writes "+0800 2026-03-01 10:00:00".
const TUN_OWN_TIME = /^\[TUN\]\s+(?:([+-]\d{4})\s+)?(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})(?:\.\d+)?(Z|[+-]\d{2}:?\d{2})?\s+/

// A TUN message's own time in the buffer's form (local time) and the message
// without it; undefined when it has none that reads as a time.
function tunOwnTime(message: string): [string, string] | undefined {
	const match = TUN_OWN_TIME.exec(message)
	if (!match) {
		return undefined
	}
	const [whole, before, date, time, after] = match
	const zone = after ?? before
	const offset = zone === undefined || zone === 'Z' ? zone ?? '' : `${zone.slice(0, 3)}:${zone.slice(-2)}`
	const at = new Date(`${date}T${time}${offset}`)
	if (Number.isNaN(at.getTime())) {
		return undefined
	}
	return [zone === undefined ? `${date} ${time}` : logTimestamp(at), `[TUN] ${message.slice(whole.length)}`]
}

// Rows in their order, with those that carry a time of their own (`timed`)
// put in among the others: sorted by that time, each before the first other
// row written later.
function placeByTime(rows: readonly LogRow[], timed: ReadonlySet<LogRow>): LogRow[] {
	const moved = rows.filter(row => timed.has(row)).sort((a, b) => a.time < b.time ? -1 : a.time > b.time ? 1 : 0)
	const placed: LogRow[] = []
	let next = 0
	for (const row of rows) {
		if (timed.has(row)) {
			continue
		}
		while (next < moved.length && row.time !== '' && (moved[next] as LogRow).time < row.time) {
			placed.push(moved[next++] as LogRow)
		}
		placed.push(row)
	}
	return [...placed, ...moved.slice(next)]
}

// `render` translates a line. The buffer's lines keep their order; each of
// the page's own lines stands before the first buffer line written after
// it (its copy in the buffer, stamped within a second or two, stands in its
// place), and the page's own lines keep the order they were added in.
export function buildRows(activity: readonly string[], native: readonly string[], render: (line: string) => string): LogRow[] {
	const nativeParts = native.map(lineParts)
	const pending = activity.filter(line => {
		const [time, rest] = lineParts(line)
		const at = secondsOf(time)
		return !nativeParts.some(([nativeTime, nativeRest]) => nativeRest === rest
			&& Math.abs(secondsOf(nativeTime) - at) <= SAME_LINE_SECONDS)
	})
	const lines: Array<readonly [string, boolean]> = []
	let next = 0
	native.forEach((line, index) => {
		const time = nativeParts[index]?.[0] ?? ''
		while (next < pending.length && time !== '' && (lineParts(pending[next] as string)[0] || time) < time) {
			lines.push([pending[next] as string, true])
			next++
		}
		lines.push([line, false])
	})
	for (; next < pending.length; next++) {
		lines.push([pending[next] as string, true])
	}
	const timed = new Set<LogRow>()
	const rows = lines.map(([raw, own], index): LogRow => {
		const shown = maskSecrets(render(raw))
		let time = TIME.exec(shown)?.[0] ?? ''
		const rest = shown.slice(time.length).trim()
		const level = findLevel(rest)
		let message = rest.replace(LEADING_TAG, '')
		const source = own ? 'client' : nativeSource(raw)
		const ownTime = source === 'tun' ? tunOwnTime(message) : undefined
		if (ownTime) {
			[time, message] = ownTime
		}
		const row: LogRow = { id: `${index}:${raw}`, time, level, source, message, text: rowText(time, level, message) }
		if (ownTime) {
			timed.add(row)
		}
		return row
	})
	return placeByTime(rows, timed).slice(-ROW_LIMIT)
}

// "Quenmoor-<UTC time with ':' and '.' as '-'>.log"
export function exportFileName(now: Date): string {
	return `Quenmoor-${now.toISOString().replace(/[:.]/g, '-')}.log`
}
