import { describe, expect, it } from 'vitest'

import { IconCache, iconKey, MISSING_ICON_MS } from './iconCache'

function counting(answer: (path: string) => string | null | Error) {
	const calls: string[] = []
	const fetch = async (path: string) => {
		calls.push(path)
		const value = answer(path)
		if (value instanceof Error) {
			throw value
		}
		return value
	}
	return { calls, fetch }
}

describe('application icons', () => {
	it.each([
		['/usr/bin/curl (deleted)', '/usr/bin/curl'],
		['/Applications/Safari.app/Contents/MacOS/Safari', '/Applications/Safari.app'],
		['relative', ''],
	])('key of %j', (path, key) => {
		expect(iconKey(path)).toBe(key)
	})

	it('shares a running fetch and answers found icons from the cache', async () => {
		const { calls, fetch } = counting(() => 'png')
		const cache = new IconCache(fetch)
		const both = await Promise.all([cache.get('/usr/bin/curl'), cache.get('/usr/bin/curl (deleted)')])
		expect(both).toEqual(['png', 'png'])
		await cache.get('/usr/bin/curl')
		expect(calls).toEqual(['/usr/bin/curl'])
		expect(await cache.get('relative')).toBeNull()
		expect(calls).toHaveLength(1)
	})

	it('asks again for a missing or failed icon only after a minute', async () => {
		let now = 0
		const { calls, fetch } = counting(path => path.includes('fails') ? new Error('x') : null)
		const cache = new IconCache(fetch, () => now)
		await cache.get('/usr/bin/none')
		await cache.get('/usr/bin/fails')
		now = MISSING_ICON_MS - 1
		await cache.get('/usr/bin/none')
		await cache.get('/usr/bin/fails')
		expect(calls).toHaveLength(2)
		now = MISSING_ICON_MS
		await cache.get('/usr/bin/none')
		await cache.get('/usr/bin/fails')
		expect(calls).toHaveLength(4)
	})

	it('drops the least recently used key beyond its limit', async () => {
		const { calls, fetch } = counting(() => 'png')
		const cache = new IconCache(fetch, Date.now, 3)
		for (const name of ['a', 'b', 'c']) {
			await cache.get(`/bin/${name}`)
		}
		await cache.get('/bin/a')
		await cache.get('/bin/d')
		calls.length = 0
		await cache.get('/bin/a')
		await cache.get('/bin/c')
		expect(calls).toEqual([])
		await cache.get('/bin/b')
		expect(calls).toEqual(['/bin/b'])
	})
})
