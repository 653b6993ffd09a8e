import { describe, expect, it } from 'vitest'

import type { ProfileNode } from '@/domain/subscription/normalize'
import {
	automaticLatencyLabel, automaticMatches, availableCount, connectionSetupLabel, delayTone, mergeReportedDelays, nodeLatencyLabel,
	nodeLatencyTone, nodeMatches, nodeRegionText, normalizeQuery, probeFailureLabel, sortByLatency, workerCount,
} from './latency'

function node(id: string, extra: Partial<ProfileNode> = {}): ProfileNode {
	return {
		id, name: id, region: '', host: '127.0.0.1', port: 1, protocol: 'Shadowsocks', agentOnline: true,
		appliedConfigVersion: 0, latestConfigVersion: 0, ...extra,
	}
}

describe('delay grading', () => {
	it.each([
		[0, 'good'], [100, 'good'], [101, 'fair'], [300, 'fair'], [301, 'bad'], [5000, 'bad'],
	] as const)('%i ms is %s', (ms, tone) => {
		expect(delayTone(ms)).toBe(tone)
	})

	it.each([
		['unknown node', undefined, undefined, undefined, 'idle', 'nodes.offline'],
		['offline node with a latency', node('a', { agentOnline: false }), undefined, 40, 'idle', 'nodes.offline'],
		['queued keeps its old latency hidden', node('a'), 'queued', 40, 'idle', 'nodes.queued'],
		['testing', node('a'), 'testing', 40, 'idle', 'nodes.testing'],
		['failed without a known cause', node('a'), 'failed', undefined, 'bad', 'nodes.failed'],
		['never tested', node('a'), undefined, undefined, 'idle', 'nodes.notTested'],
		['measured', node('a'), 'success', 250, 'fair', '250 ms'],
		['reported by the group, not tested here', node('a'), undefined, 80, 'good', '80 ms'],
	] as const)('%s', (_, n, state, latency, tone, label) => {
		expect(nodeLatencyTone({ node: n, state, latency })).toBe(tone)
		expect(nodeLatencyLabel({ node: n, state, latency })).toBe(label)
	})

	const failed = (detail: string) => JSON.stringify({ key: 'native.probeFailed', values: { error: detail } })
	it.each([
		['a time-out', 'native.probeTimedOut', 'nodes.timedOut'],
		['a proxy that answers CONNECT with 502', failed('CONNECT tunnel failed, response 502'), 'nodes.refused'],
		['a closed port', failed('Failed to connect to 127.0.0.1 port 8389 after 0 ms: Connection refused'), 'nodes.refused'],
		['a SOCKS refusal', failed("Can't complete SOCKS5 connection to 127.0.0.1. (5)"), 'nodes.refused'],
		['an HTTP status of the test page', '{"key":"native.probeHttpStatus","values":{"status":"503"}}',
			{ key: 'nodes.httpStatus', values: { status: '503' } }],
		['a TLS failure', failed('SSL certificate problem: unable to get local issuer certificate'), 'nodes.failed'],
		['a busy slot', 'native.probeSlotsBusy', 'nodes.failed'],
		['no error text at all', undefined, 'nodes.failed'],
		['a broken record', '{"key":', 'nodes.failed'],
	])('a failure from %s is named for what it was', (_, error, label) => {
		const view = { node: node('a'), state: 'failed' as const, latency: undefined, error }
		expect(probeFailureLabel(error)).toEqual(label)
		expect(nodeLatencyLabel(view)).toEqual(label)
		expect(nodeLatencyTone(view)).toBe('bad')
	})

	// Near nodes answer the warm request equally fast; the set-up time is
	// what tells them apart, so the card shows it beside the figure.
	it.each([
		['a measured node', 'success', 1, 401, { key: 'nodes.connectionSetup', values: { delay: 401 } }],
		['a delay the group reported, no set-up known', undefined, 80, undefined, ''],
		['a node being tested again', 'testing', 1, 401, ''],
		['a failed node', 'failed', undefined, 401, ''],
	] as const)('set-up figure of %s', (_, state, latency, cold, label) => {
		expect(connectionSetupLabel({ node: node('a'), state, latency }, cold)).toEqual(label)
	})

	it('counts failed and offline nodes out of the available ones', () => {
		const list = [node('a'), node('b'), node('c', { agentOnline: false }), node('d')]
		expect(availableCount(list, new Map())).toBe(3)
		expect(availableCount(list, new Map([['b', 'failed'], ['d', 'success'], ['a', 'testing']]))).toBe(2)
	})

	it.each([
		[false, 50, 'nodes.testedAfterConnect'],
		[true, undefined, 'nodes.testing'],
		[true, 50, '50 ms'],
	] as const)('automatic entry connected=%s delay=%s', (connected, delay, label) => {
		expect(automaticLatencyLabel(connected, delay)).toBe(label)
	})

	it('the automatic entry while another node carries the connection waits for being chosen', () => {
		expect(automaticLatencyLabel(true, undefined, false)).toBe('nodes.testedWhenChosen')
	})
})

describe('latency order', () => {
	const list = ['a', 'b', 'c', 'd', 'e'].map(id => node(id))
	it.each([
		['untested nodes follow tested ones in profile order', { c: 30, a: 90 }, ['c', 'a', 'b', 'd', 'e']],
		['equal latencies keep profile order', { d: 50, b: 50, e: 10 }, ['e', 'b', 'd', 'a', 'c']],
		['nothing measured keeps profile order', {}, ['a', 'b', 'c', 'd', 'e']],
	])('%s', (_, measured, order) => {
		const sorted = sortByLatency(list, new Map(Object.entries(measured)))
		expect(sorted.map(item => item.id)).toEqual(order)
	})

	it('orders equal latencies by the faster connection set-up', () => {
		const warm = new Map([['a', 1], ['b', 1], ['c', 1], ['d', 5]])
		const cold = new Map([['a', 401], ['b', 3], ['d', 6]])
		expect(sortByLatency(list, warm, cold).map(item => item.id)).toEqual(['b', 'a', 'c', 'd', 'e'])
	})
})

describe('search', () => {
	const tokyo = node('t', { name: 'Tokyo 01', protocol: 'VMess' })
	it.each([
		['', true], ['tok', true], ['japan', true], ['vmess', true], ['hong', false],
	])('query %j', (query, matches) => {
		expect(nodeMatches(normalizeQuery(query), tokyo, 'Japan')).toBe(matches)
	})

	// The cards show the badge of the flag or of a city in the name; a
	// search by the badge or the country's name finds them, also in the
	// interface language.
	it.each([
		['🇯🇵 Osaka 01', 'en', 'JP', true], ['🇯🇵 Osaka 01', 'en', 'Japan', true], ['🇯🇵 Osaka 01', 'ja', '日本', true],
		['Frankfurt 02', 'en', 'Germany', true], ['Frankfurt 02', 'en', 'de', true], ['Frankfurt 02', 'de', 'Deutschland', true],
		['Frankfurt 02', 'en', 'Japan', false], ['Relay 03', 'en', 'JP', false],
	])('%s in %s is found by %j: %s', (name, locale, query, found) => {
		const item = node(name)
		expect(nodeMatches(normalizeQuery(query), item, nodeRegionText('', name, locale))).toBe(found)
	})

	it.each([
		['', true], ['auto', true], ['au', true], ['automatic', true], ['tomat', true], ['xyz', false],
	])('the automatic entry for %j', (query, shown) => {
		expect(automaticMatches(normalizeQuery(query), 'Automatic')).toBe(shown)
	})

	it('trims and lower-cases the query', () => {
		expect(normalizeQuery('  HK 0 ')).toBe('hk 0')
	})
})

describe('workers', () => {
	it.each([
		[16, 3, 3], [16, 100, 16], [0, 10, 1], [200, 500, 64], [4, 0, 0],
	])('concurrency %i over %i nodes runs %i workers', (concurrency, nodes, workers) => {
		expect(workerCount(concurrency, nodes)).toBe(workers)
	})
})

describe('delays reported by the automatic group', () => {
	it('fill untested online nodes only, with finite delays above 0', () => {
		const nodes = [node('a'), node('b'), node('c', { agentOnline: false }), node('d'), node('e')]
		const merged = mergeReportedDelays(
			new Map([['b', 500]]),
			nodes,
			id => `tag-${id}`,
			{ 'tag-a': 70, 'tag-b': 20, 'tag-c': 30, 'tag-d': 0, 'tag-e': Number.NaN },
			id => id === 'b',
		)
		expect(Object.fromEntries(merged)).toEqual({ a: 70, b: 500 })
	})
})
