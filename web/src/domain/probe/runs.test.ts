import { describe, expect, it } from 'vitest'

import { chainProbeConfig } from './chainConfig'
import { RunCounter, runPool } from './runs'

describe('run numbers', () => {
	it('a cancel or a newer start makes the old run stale', () => {
		const runs = new RunCounter()
		const first = runs.begin()
		expect(runs.isCurrent(first)).toBe(true)
		runs.cancel()
		expect(runs.isCurrent(first)).toBe(false)
		const second = runs.begin()
		const third = runs.begin()
		expect(runs.isCurrent(second)).toBe(false)
		expect(runs.isCurrent(third)).toBe(true)
	})
})

describe('worker pool', () => {
	it('keeps at most `width` calls in flight and takes items in order', async () => {
		let inFlight = 0
		let peak = 0
		const started: number[] = []
		const release: Array<() => void> = []
		const done = runPool([1, 2, 3, 4, 5], 2, async item => {
			started.push(item)
			inFlight++
			peak = Math.max(peak, inFlight)
			await new Promise<void>(resolve => release.push(resolve))
			inFlight--
		}, () => true)
		while (started.length < 5 || release.length > 0) {
			await Promise.resolve()
			release.shift()?.()
			await new Promise(resolve => setTimeout(resolve, 0))
		}
		await done
		expect(started).toEqual([1, 2, 3, 4, 5])
		expect(peak).toBe(2)
	})

	it('stops taking items once told to', async () => {
		const seen: number[] = []
		let go = true
		await runPool([1, 2, 3, 4], 1, async item => {
			seen.push(item)
			go = item < 2
		}, () => go)
		expect(seen).toEqual([1, 2])
	})
})

describe('chain configuration', () => {
	const config = {
		outbounds: [
			{ tag: 'A', type: 'shadowsocks' }, { tag: 'B', type: 'vmess' }, { tag: 'C', type: 'trojan' }, { tag: 'direct', type: 'direct' },
		],
	}

	it('gives each later hop the one before it as detour, leaving the input alone', () => {
		const result = chainProbeConfig(config, ['A', 'B', 'C'])
		expect('config' in result && result.config.outbounds.map(o => [o.tag, o.detour])).toEqual([
			['A', undefined], ['B', 'A'], ['C', 'B'], ['direct', undefined],
		])
		expect(config.outbounds[1]).not.toHaveProperty('detour')
	})

	it('reaches a node a ShadowTLS outbound carries through that outbound', () => {
		const carried = { outbounds: [...config.outbounds, { tag: 'S', type: 'shadowsocks', detour: 'S-tls' },
			{ tag: 'S-tls', type: 'shadowtls', server: 't', server_port: 443 }] }
		const result = chainProbeConfig(carried, ['A', 'S'])
		expect('config' in result && result.config.outbounds.filter(o => o.detour !== undefined).map(o => [o.tag, o.detour])).toEqual([
			['S', 'S-tls'], ['S-tls', 'A'],
		])
	})

	it('refuses a node that has no outbound', () => {
		expect(chainProbeConfig(config, ['A', 'Z'])).toEqual({ error: 'native.probeNodeNotFound' })
	})
})
