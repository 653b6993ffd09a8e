import { describe, expect, it } from 'vitest'

import { formatBytes, formatDecimal, formatDuration, formatMiB } from './format'
import { gaugeText } from './netcheck/gauge'
import { rateParts } from './traffic'
import { downloadProgressText } from './update/updateRules'
import { createTranslator } from './i18n/message'

describe('formatting', () => {
	it.each([[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [3 * 1024 ** 3, '3.0 GB'], [7.5 * 1024 ** 4, '7.5 TB'], [1024 ** 3 - 1, '1.0 GB'], [1023.6, '1.0 KB'], [1024 ** 2 - 60_000, '965.4 KB']])('%d bytes', (value, text) => {
		expect(formatBytes(value)).toBe(text)
	})

	// Russian and Chinese write the units in their own letters, for sizes
	// and rates alike.
	it.each([
		['de', '71,5 MB', '1023 B', ['5,0', 'KB/s']], ['fr', '71,5 MB', '1023 B', ['5,0', 'KB/s']],
		['ru', '71,5 МБ', '1023 Б', ['5,0', 'КБ/с']], ['en', '71.5 MB', '1023 B', ['5.0', 'KB/s']],
		['ja', '71.5 MB', '1023 B', ['5.0', 'KB/s']], ['zh-CN', '71.5 MB', '1023 字节', ['5.0', 'KB/秒']],
	])('%s writes its decimal mark and its units', (locale, text, bytes, rate) => {
		expect(formatBytes(71.5 * 1024 ** 2, locale)).toBe(text)
		expect(formatBytes(1023, locale)).toBe(bytes)
		expect(rateParts(5 * 1024, false, locale)).toEqual(rate)
	})

	// Every figure with decimals a page shows goes through one formatter in
	// the page's language: German writes a comma, Japanese a point, and no
	// figure is grouped.
	it.each([
		['de', '1,4 MB', '12,3 MiB / 100,0 MiB', '5,0', '42,50', '1,5'],
		['ja', '1.4 MB', '12.3 MiB / 100.0 MiB', '5.0', '42.50', '1.5'],
		['fr', '1,4 MB', '12,3 MiB / 100,0 MiB', '5,0', '42,50', '1,5'],
		['en', '1.4 MB', '12.3 MiB / 100.0 MiB', '5.0', '42.50', '1.5'],
	])('%s writes sizes, progress, rates, speeds and message numbers in its own figures', (locale, size, progress, rate, mbps, seconds) => {
		expect(formatBytes(1464.9 * 1024, locale)).toBe(size)
		expect(downloadProgressText(12.3 * 1048576, 100 * 1048576, locale)).toBe(progress)
		expect(formatMiB(12.3 * 1048576, locale)).toBe(progress.split(' / ')[0])
		expect(rateParts(5 * 1024, false, locale)).toEqual([rate, 'KB/s'])
		expect(gaugeText(42.5, locale)).toBe(mbps)
		expect(formatDecimal(1234.5, locale, 1)).toBe(`1234${seconds[1]}5`)
		const translate = createTranslator({ took: '{seconds} s, port {port}' }, locale).translate
		expect(translate('took', { seconds: 1.5, port: 17890 })).toBe(`${seconds} s, port 17890`)
	})

	it.each([[0, '00:00:00'], [61_000, '00:01:01'], [100 * 3600_000, '100:00:00']])('%d ms', (ms, text) => {
		expect(formatDuration(ms)).toBe(text)
	})
})
