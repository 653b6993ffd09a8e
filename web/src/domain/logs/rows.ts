import { maskSecrets } from './mask'

// The rows of the logs page: the front end's activity lines and the native
// buffer's lines, each with its time, level, source and message, ordered by
// time.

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

// `render` translates a line; activity lines come first in numbering.
export function buildRows(activity: readonly string[], native: readonly string[], render: (line: string) => string): LogRow[] {
	const rows: LogRow[] = []
	const lines = [...activity.map(line => [line, true] as const), ...native.map(line => [line, false] as const)]
	lines.forEach(([raw, own], index) => {
		const text = maskSecrets(render(raw))
		const time = TIME.exec(text)?.[0] ?? ''
		const rest = text.slice(time.length).trim()
		rows.push({
			id: `${index}:${raw}`,
			time,
			level: findLevel(rest),
			source: own ? 'client' : nativeSource(raw),
			message: rest.replace(LEADING_TAG, ''),
			text,
		})
	})
	// Array sort is stable: equal times keep the combined order.
	rows.sort((a, b) => a.time < b.time ? -1 : a.time > b.time ? 1 : 0)
	return rows.slice(-ROW_LIMIT)
}

// "Quenmoor-<UTC time with ':' and '.' as '-'>.log"
export function exportFileName(now: Date): string {
	return `Quenmoor-${now.toISOString().replace(/[:.]/g, '-')}.log`
}
