import { maskSecrets } from './mask'

// The rows of the logs page: the native buffer's lines, then the front end's
// activity lines not yet in it, each with its time, level, source and
// message. The order is the order the lines were written, never re-sorted by
// time: lines of one second keep what happened first first, and a clock that
// was set back does not shuffle them.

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

// `render` translates a line; the buffer's lines come first, in its order,
// then the page's own lines in the order they were added.
export function buildRows(activity: readonly string[], native: readonly string[], render: (line: string) => string): LogRow[] {
	const lines = [...native.map(line => [line, false] as const), ...activity.map(line => [line, true] as const)]
	const rows = lines.map(([raw, own], index): LogRow => {
		const shown = maskSecrets(render(raw))
		const time = TIME.exec(shown)?.[0] ?? ''
		const rest = shown.slice(time.length).trim()
		const level = findLevel(rest)
		const message = rest.replace(LEADING_TAG, '')
		return {
			id: `${index}:${raw}`,
			time,
			level,
			source: own ? 'client' : nativeSource(raw),
			message,
			text: rowText(time, level, message),
		}
	})
	return rows.slice(-ROW_LIMIT)
}

// "Quenmoor-<UTC time with ':' and '.' as '-'>.log"
export function exportFileName(now: Date): string {
	return `Quenmoor-${now.toISOString().replace(/[:.]/g, '-')}.log`
}
