import { describe, expect, it } from 'vitest'

import { defaultUpdateSettings, downloadProgressText, intervalEntry, resumeRecordValid, updateSettingsValid } from './updateRules'

describe('update settings validity', () => {
	const base = defaultUpdateSettings()
	it.each([
		[{}, true],
		[{ endpoint: 'https://example.com/latest.json' }, true],
		[{ endpoint: 'https://example.com/latest.json?channel=beta' }, true],
		[{ downloadBase: 'https://mirror.example.com/releases/' }, true],
		[{ intervalHours: 1 }, true],
		[{ intervalHours: 168 }, true],
		[{ endpoint: 'http://example.com/latest.json' }, false],
		[{ endpoint: 'https://user@example.com/latest.json' }, false],
		[{ endpoint: 'https://user:pw@example.com/latest.json' }, false],
		[{ endpoint: 'https://example.com/latest.json#x' }, false],
		[{ endpoint: 'https://example.com/latest.json#' }, false],
		[{ endpoint: 'not a url' }, false],
		[{ downloadBase: 'https://mirror.example.com/?a=1' }, false],
		[{ downloadBase: 'https://mirror.example.com/?' }, false],
		[{ downloadBase: 'ftp://mirror.example.com/' }, false],
		[{ intervalHours: 0 }, false],
		[{ intervalHours: 169 }, false],
		[{ intervalHours: Number.NaN }, false],
		[{ intervalHours: '6' }, false],
		[{ automatic: 'yes' }, false],
		[{ viaProxy: null }, false],
		[{ endpoint: null }, false],
	])('%j valid: %s', (patch, valid) => {
		expect(updateSettingsValid({ ...base, ...patch })).toBe(valid)
	})

	it('refuses what is not an object', () => {
		expect(updateSettingsValid(null)).toBe(false)
		expect(updateSettingsValid([base])).toBe(false)
		expect(updateSettingsValid('{}')).toBe(false)
	})

	it.each([['1', 1], ['168', 168], [' 12 ', 12], ['0', null], ['169', null], ['', null], ['1.5', null], ['abc', null],
		[12, 12], [0, null], [-5, null], [100000, null], [1.5, null], [Number.NaN, null]] as const)(
		'interval entry %j gives %j', (text, value) => {
			expect(intervalEntry(text)).toBe(value)
		})
})

describe('resume record', () => {
	const now = 1_800_000_000_000
	const hour = 3_600_000
	it.each([
		[{ connected: true, version: '0.2.0', at: now }, true],
		[{ connected: false, version: '0.2.0', at: now - 23 * hour }, true],
		[{ connected: true, version: '0.2.0', at: now - 24 * hour + 1 }, true],
		[{ connected: true, version: '0.2.0', at: now - 24 * hour }, false],
		[{ connected: true, version: '0.2.0', at: now - 25 * hour }, false],
		[{ connected: true, version: '0.2.0', at: now + 1 }, false],
		[{ connected: true, version: '0.2.0', at: now + hour }, false],
		[{ connected: 'true', version: '0.2.0', at: now }, false],
		[{ connected: true, at: now }, false],
		[{ connected: true, version: '0.2.0', at: Number.NaN }, false],
		[null, false],
	])('%j valid: %s', (record, valid) => {
		expect(resumeRecordValid(record, now)).toBe(valid)
	})
})

describe('download progress', () => {
	it('shows the total only when it is known', () => {
		expect(downloadProgressText(1048576 * 1.25, 0)).toBe('1.3 MiB')
		expect(downloadProgressText(0, 1048576 * 40)).toBe('0.0 MiB / 40.0 MiB')
	})
})
