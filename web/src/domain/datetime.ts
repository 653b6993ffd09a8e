// The one date and time formatter of the pages: the Intl API with the
// current locale, always on a 24-hour clock so that one page never shows
// "3:05 PM" while another shows "15:05".

export type DateStyle = 'date' | 'time' | 'dateTime' | 'dateTimeSeconds' | 'hourMinute' | 'weekday' | 'monthDay'

const OPTIONS: Record<DateStyle, Intl.DateTimeFormatOptions> = {
	date: { year: 'numeric', month: '2-digit', day: '2-digit' },
	time: { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' },
	dateTime: { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
	dateTimeSeconds: { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' },
	// The parts of a chat's time labels: "14:05", "Tue", "12/24".
	hourMinute: { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
	weekday: { weekday: 'short' },
	monthDay: { month: 'numeric', day: 'numeric' },
}

const cache = new Map<string, Intl.DateTimeFormat>()

function formatter(locale: string, style: DateStyle, timeZone?: string): Intl.DateTimeFormat {
	const id = `${locale}|${style}|${timeZone ?? ''}`
	let found = cache.get(id)
	if (!found) {
		found = new Intl.DateTimeFormat(locale, timeZone ? { ...OPTIONS[style], timeZone } : OPTIONS[style])
		cache.set(id, found)
	}
	return found
}

// Milliseconds since the epoch (or a Date) in the given locale; '' for a
// value that is no time at all, so a page never shows "Invalid Date".
// The time of an ISO 8601 text, or NaN. Fractions finer than milliseconds
// (the native side writes nanoseconds) are cut first: not every engine reads
// more than three digits.
export function parseIsoTime(text: string): number {
	return Date.parse(text.replace(/(\.\d{3})\d+/, '$1'))
}

export function formatDateTime(value: number | Date, locale: string, style: DateStyle = 'dateTime', timeZone?: string): string {
	const millis = value instanceof Date ? value.getTime() : value
	if (!Number.isFinite(millis)) return ''
	return formatter(locale, style, timeZone).format(millis)
}
