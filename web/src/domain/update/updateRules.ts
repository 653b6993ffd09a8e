import { formatMiB } from '@/domain/format'
import { keyWithValues, serializeMessage } from '@/domain/i18n/message'
import { isObject } from '@/domain/isObject'

// The application update's stored records: the update settings with their
// validity rule, and the resume record that carries "reconnect after the
// restart" across an installation.

export interface UpdateSettings {
	automatic: boolean
	intervalHours: number
	viaProxy: boolean
	endpoint: string
	downloadBase: string
}

export function defaultUpdateSettings(): UpdateSettings {
	return { automatic: true, intervalHours: 6, viaProxy: false, endpoint: '', downloadBase: '' }
}

export const MIN_INTERVAL_HOURS = 1
export const MAX_INTERVAL_HOURS = 168
export const RESUME_WINDOW_MS = 86_400_000

// Empty, or an https address without user, password or fragment (and, for
// the download base, without a query).
function addressValid(value: unknown, allowQuery: boolean): boolean {
	if (typeof value !== 'string') {
		return false
	}
	if (value === '') {
		return true
	}
	let url: URL
	try {
		url = new URL(value)
	} catch {
		return false
	}
	return url.protocol === 'https:' && url.username === '' && url.password === ''
		&& url.hash === '' && !value.includes('#') && (allowQuery || (url.search === '' && !value.includes('?')))
}

// Why `value` cannot be the update settings, as a message naming the part
// that is wrong; undefined when it can.
export function updateSettingsRefusal(value: unknown): string | undefined {
	if (!isObject(value) || typeof value.automatic !== 'boolean' || typeof value.viaProxy !== 'boolean') {
		return 'updates.settingsRefused'
	}
	if (typeof value.intervalHours !== 'number' || !Number.isFinite(value.intervalHours)
		|| value.intervalHours < MIN_INTERVAL_HOURS || value.intervalHours > MAX_INTERVAL_HOURS) {
		return serializeMessage(keyWithValues('updates.intervalRefused', { min: MIN_INTERVAL_HOURS, max: MAX_INTERVAL_HOURS }))
	}
	if (!addressValid(value.endpoint, true)) {
		return 'updates.endpointRefused'
	}
	if (!addressValid(value.downloadBase, false)) {
		return 'updates.downloadBaseRefused'
	}
	return undefined
}

export function updateSettingsValid(value: unknown): value is UpdateSettings {
	return updateSettingsRefusal(value) === undefined
}

// The interval field: a whole number within 1..168, else nothing (the
// stored interval goes back into the field). A number field's model holds a
// number once something was typed, and an empty text when it was cleared.
export function intervalEntry(entry: string | number): number | null {
	const trimmed = String(entry).trim()
	if (!/^\d+$/.test(trimmed)) {
		return null
	}
	const value = Number(trimmed)
	return value >= MIN_INTERVAL_HOURS && value <= MAX_INTERVAL_HOURS ? value : null
}

export interface ResumeRecord {
	connected: boolean
	version: string
	at: number
}

// Valid when whole, not in the future and less than 24 hours old.
export function resumeRecordValid(value: unknown, now: number): value is ResumeRecord {
	if (!isObject(value) || typeof value.connected !== 'boolean' || typeof value.version !== 'string'
		|| typeof value.at !== 'number' || !Number.isFinite(value.at)) {
		return false
	}
	return value.at <= now && now - value.at < RESUME_WINDOW_MS
}

// "12.3 MiB" or "12.3 MiB / 40.0 MiB" while a package downloads.
export function downloadProgressText(downloaded: number, total: number, locale = 'en'): string {
	return total > 0 ? `${formatMiB(downloaded, locale)} / ${formatMiB(total, locale)}` : formatMiB(downloaded, locale)
}
