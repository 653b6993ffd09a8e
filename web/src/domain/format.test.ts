import { describe, expect, it } from 'vitest'

import { formatBytes, formatDuration } from './format'

describe('formatting', () => {
	it.each([[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [3 * 1024 ** 3, '3.0 GB'], [7.5 * 1024 ** 4, '7.5 TB'], [1024 ** 3 - 1, '1.0 GB'], [1023.6, '1.0 KB'], [1024 ** 2 - 60_000, '965.4 KB']])('%d bytes', (value, text) => {
		expect(formatBytes(value)).toBe(text)
	})

	it.each([['de', '71,5 MB'], ['fr', '71,5 MB'], ['ru', '71,5 MB'], ['en', '71.5 MB'], ['ja', '71.5 MB'], ['zh-CN', '71.5 MB']])(
		'%s writes its decimal mark', (locale, text) => {
			expect(formatBytes(71.5 * 1024 ** 2, locale)).toBe(text)
			expect(formatBytes(1023, locale)).toBe('1023 B')
		})

	it.each([[0, '00:00:00'], [61_000, '00:01:01'], [100 * 3600_000, '100:00:00']])('%d ms', (ms, text) => {
		expect(formatDuration(ms)).toBe(text)
	})
})
