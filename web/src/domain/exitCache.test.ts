import { describe, expect, it } from 'vitest'

import { EXIT_CACHE_LIMIT, ExitCache, STALE_EXIT } from './exitCache'

describe('exit cache', () => {
	it('shares one request per key and keeps the answer', async () => {
		const cache = new ExitCache<string>()
		let starts = 0
		const start = async () => `ip-${++starts}`
		const both = await Promise.all([cache.fetch('proxy:a', start, () => true), cache.fetch('proxy:a', start, () => true)])
		expect(both).toEqual(['ip-1', 'ip-1'])
		expect(cache.cached('proxy:a')).toBe('ip-1')
	})

	it.each([
		['an answer that no longer fits', (cache: ExitCache<string>) => cache.fetch('k', async () => 'x', () => false)],
		['a request dropped while running', (cache: ExitCache<string>) => {
			const request = cache.fetch('k', async () => 'x', () => true)
			cache.drop('k')
			return request
		}],
	])('%s fails as stale and is not kept', async (_, run) => {
		const cache = new ExitCache<string>()
		await expect(run(cache)).rejects.toThrow(STALE_EXIT)
		expect(cache.cached('k')).toBeUndefined()
	})

	it('keeps the newest 16 keys', async () => {
		const cache = new ExitCache<number>()
		for (let i = 0; i <= EXIT_CACHE_LIMIT; i++) {
			await cache.fetch(`k${i}`, async () => i, () => true)
		}
		expect(cache.cached('k0')).toBeUndefined()
		expect(cache.cached('k1')).toBe(1)
		expect(cache.cached(`k${EXIT_CACHE_LIMIT}`)).toBe(EXIT_CACHE_LIMIT)
	})
})
