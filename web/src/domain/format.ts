// Number and time formatting shared by the pages.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

// The units as a language writes them, where it does not use the Latin
// letters: Russian ("МБ", "КБ/с"), Chinese ("字节", "MB/秒").
const LOCAL_UNITS: Readonly<Record<string, { units: Readonly<Record<string, string>>, perSecond: string }>> = {
	ru: { units: { B: 'Б', KB: 'КБ', MB: 'МБ', GB: 'ГБ', TB: 'ТБ' }, perSecond: '/с' },
	zh: { units: { B: '字节' }, perSecond: '/秒' },
}

// A unit of bytes ("B" … "TB"), or of bytes a second, in the interface
// language.
export function unitText(unit: string, locale = 'en', perSecond = false): string {
	const local = LOCAL_UNITS[locale.split('-')[0].toLowerCase()]
	const name = local?.units[unit] ?? unit
	return perSecond ? `${name}${local?.perSecond ?? '/s'}` : name
}

// Divides by 1024 while the value is at least 1024; no decimals for bytes,
// one otherwise. The test is on the figure as shown: a value just under a
// unit that rounds up to 1024 is written in the next unit ("1.0 GB", never
// "1024.0 MB"). The decimal mark is the interface language's ("71,5 MB" in
// German, French and Russian).
export function formatBytes(value: number, locale = 'en'): string {
	let amount = Number.isFinite(value) && value > 0 ? value : 0
	let unit = 0
	const shown = () => unit === 0 ? Math.round(amount) : Math.round(amount * 10) / 10
	while (shown() >= 1024 && unit < UNITS.length - 1) {
		amount /= 1024
		unit++
	}
	return `${unit === 0 ? Math.round(amount) : formatDecimal(Math.round(amount * 10) / 10, locale, 1)} ${unitText(UNITS[unit], locale)}`
}

const decimalFormats = new Map<string, Intl.NumberFormat>()

// A figure with exactly `digits` decimals in the interface language's
// decimal mark ("12,3" in German, "12.3" in Japanese), without grouping:
// the one way a page writes a number that has decimals.
export function formatDecimal(value: number, locale = 'en', digits = 1): string {
	const id = `${locale}/${digits}`
	let format = decimalFormats.get(id)
	if (format === undefined) {
		format = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false })
		decimalFormats.set(id, format)
	}
	return format.format(Number.isFinite(value) ? value : 0)
}

// Hours, minutes and seconds joined by ":", each at least two digits and
// the hours not wrapped.
export function formatDuration(ms: number): string {
	const total = Math.max(0, Math.floor(ms / 1000))
	const pad = (value: number) => String(value).padStart(2, '0')
	return [Math.floor(total / 3600), Math.floor(total / 60) % 60, total % 60].map(pad).join(':')
}

// Mebibytes with one decimal ("12.3 MiB", "12,3 MiB" in German), for
// download progress where the unit must not change while the figure grows.
export function formatMiB(bytes: number, locale = 'en'): string {
	const amount = Number.isFinite(bytes) && bytes > 0 ? bytes : 0
	return `${formatDecimal(amount / 1048576, locale, 1)} MiB`
}
