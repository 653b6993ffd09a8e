import { describe, expect, it } from 'vitest'

import { mergeSynced, readLanSyncPayload, syncedActive, syncedChoice, syncKey } from './lanSync'
import { buildLanSyncPayload, type SubscriptionRecord } from './record'

const NOW = '2026-12-17T10:00:00.000Z'

function record(id: string, name: string, url: string, raw = `raw-${id}`): SubscriptionRecord {
	return { id, name, url, raw, sourceRaw: `source-${id}`, updatedAt: '2026-01-01T00:00:00.000Z', autoUpdateHours: 6, providerAutoUpdate: true }
}

function ids(): () => string {
	let next = 0
	return () => `new-${++next}`
}

describe('reading a sync payload', () => {
	it('reads what our own payload builder writes', () => {
		const records = [record('1', 'Home', 'https://a.example/s'), record('2', 'File', '')]
		const text = buildLanSyncPayload(records, records[0], 'HK', ['A', 'B'])
		expect(readLanSyncPayload(text)).toEqual({
			entries: [
				{ name: 'Home', url: 'https://a.example/s', content: 'raw-1' },
				{ name: 'File', url: '', content: 'raw-2' },
			],
			selection: { activeUrl: 'https://a.example/s', activeName: 'Home', node: 'HK', chain: ['A', 'B'] },
		})
	})

	it.each([
		['not JSON', '{"v":1,'],
		['a list', '[]'],
		['version 2', '{"v":2,"subs":[]}'],
		['version as text', '{"v":"1","subs":[]}'],
		['no list of subscriptions', '{"v":1,"subs":{}}'],
	])('refuses %s', (_, text) => {
		expect(() => readLanSyncPayload(text)).toThrow('lan.syncBadPayload')
	})

	it('drops entries without content and fields of the wrong type', () => {
		const text = JSON.stringify({
			v: 1,
			subs: [{ name: 'A', url: 'u', content: '' }, { name: 5, url: null, content: 'c' }, 'junk', { content: '  ' }],
			sel: { activeUrl: 7, activeName: 'A', node: ['x'], chain: ['n', 3, null] },
		})
		expect(readLanSyncPayload(text)).toEqual({
			entries: [{ name: '', url: '', content: 'c' }],
			selection: { activeUrl: null, activeName: 'A', node: null, chain: ['n'] },
		})
	})

	it('a payload without a selection selects nothing', () => {
		expect(readLanSyncPayload('{"v":1,"subs":[]}').selection).toEqual({ activeUrl: null, activeName: null, node: null, chain: [] })
	})
})

describe('merging synced subscriptions', () => {
	it.each([
		['https://a', 'A', 'u:https://a'],
		['', 'A', 'n:A'],
	])('key of %j %j', (url, name, key) => {
		expect(syncKey(name, url)).toBe(key)
	})

	it('updates matching records in place and appends the others', () => {
		const existing = [record('1', 'Home', 'https://a'), record('2', 'File', '')]
		const merged = mergeSynced(existing, [
			{ entry: { name: 'Home (peer)', url: 'https://a', content: 'peer-a' }, raw: 'conv-a' },
			{ entry: { name: 'File', url: '', content: 'peer-f' }, raw: 'conv-f' },
			{ entry: { name: '', url: 'https://b', content: 'peer-b' }, raw: 'conv-b' },
			{ entry: { name: '', url: '', content: 'peer-c' }, raw: 'conv-c' },
		], NOW, ids())
		expect(merged).toEqual([
			{ ...existing[0], name: 'Home (peer)', raw: 'conv-a', sourceRaw: 'peer-a', updatedAt: NOW },
			{ ...existing[1], raw: 'conv-f', sourceRaw: 'peer-f', updatedAt: NOW },
			{ id: 'new-1', name: 'https://b', url: 'https://b', raw: 'conv-b', sourceRaw: 'peer-b', updatedAt: NOW },
			{ id: 'new-2', name: 'sub', url: '', raw: 'conv-c', sourceRaw: 'peer-c', updatedAt: NOW },
		])
		expect(existing[0].raw).toBe('raw-1')
	})

	it('two entries with one address make one record, updated twice', () => {
		const merged = mergeSynced([], [
			{ entry: { name: 'First', url: 'https://a', content: 'one' }, raw: 'r1' },
			{ entry: { name: '', url: 'https://a', content: 'two' }, raw: 'r2' },
		], NOW, ids())
		expect(merged).toEqual([{ id: 'new-1', name: 'First', url: 'https://a', raw: 'r2', sourceRaw: 'two', updatedAt: NOW }])
	})

	it.each([
		['by address', { activeUrl: 'https://b', activeName: 'A' }, '2'],
		['by name when the address matches none', { activeUrl: 'https://zzz', activeName: 'A' }, '1'],
		['an empty address never matches local files', { activeUrl: '', activeName: null }, undefined],
		['nothing active', { activeUrl: null, activeName: null }, undefined],
	])('finds the peer\'s active record %s', (_, sel, id) => {
		const records = [record('1', 'A', ''), record('2', 'B', 'https://b')]
		expect(syncedActive(records, { ...sel, node: null, chain: [] })?.id).toBe(id)
	})

	it.each([
		['a known node and chain', 'B', ['A', 'B'], { node: 'B', chain: ['A', 'B'] }],
		['the automatic choice', 'velmora:auto', [], { chain: [] }],
		['unknown ids dropped', 'Z', ['A', 'Z', 'C'], { chain: ['A', 'C'] }],
		['no node', null, [], { chain: [] }],
	] as const)('keeps %s', (_, node, chain, expected) => {
		const choice = syncedChoice({ activeUrl: null, activeName: null, node, chain: [...chain] }, ['A', 'B', 'C'], 'velmora:auto')
		expect(choice).toEqual(node === 'velmora:auto' ? { node, chain: [] } : expected)
	})
})
