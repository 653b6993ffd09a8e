import { describe, expect, it } from 'vitest'

import { formatDateTime, parseIsoTime } from './datetime'

// 2026-03-04 17:05:09 UTC
const AT = Date.UTC(2026, 2, 4, 17, 5, 9)

describe('formatDateTime', () => {
	it.each([
		['en', 'date', '03/04/2026'],
		['en', 'time', '17:05:09'],
		['en', 'dateTime', '03/04/2026, 17:05'],
		['de', 'dateTime', '04.03.2026, 17:05'],
		['zh-CN', 'time', '17:05:09'],
	] as const)('%s %s', (locale, style, text) => {
		expect(formatDateTime(AT, locale, style, 'UTC')).toBe(text)
	})

	it.each([NaN, Infinity])('gives nothing for %s', value => {
		expect(formatDateTime(value, 'en')).toBe('')
	})

	it('takes a Date as well as milliseconds', () => {
		expect(formatDateTime(new Date(AT), 'en', 'time', 'UTC')).toBe('17:05:09')
	})
})

describe('parseIsoTime', () => {
	it.each([
		['2026-12-18T06:48:34.125557327+00:00', Date.UTC(2026, 11, 18, 6, 48, 34, 125)],
		['2026-12-18T06:48:34.125Z', Date.UTC(2026, 11, 18, 6, 48, 34, 125)],
		['2026-12-18T06:48:34Z', Date.UTC(2026, 11, 18, 6, 48, 34)],
	])('%s', (text, time) => {
		expect(parseIsoTime(text)).toBe(time)
	})

	it('answers NaN for a text that is no time', () => {
		expect(parseIsoTime('soon')).toBeNaN()
	})
})
