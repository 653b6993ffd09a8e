import { describe, expect, it } from 'vitest'

import { addedNodes, filterNodeRows, nodeRows, replaceNodes } from './nodeEdit'

const node = (tag: string, type = 'trojan') => ({ type, tag, server: 'h', server_port: 443 })

describe('node rows of a profile', () => {
	it.each([
		['nodes in stored order, groups and odd entries left out', JSON.stringify({
			outbounds: [node('B'), { type: 'selector', tag: 'select', outbounds: ['B'] }, node('A', 'vless'),
				{ type: 'socks', tag: 'no-port', server: 'h' }, { tag: 'string-port', server: 'h', server_port: '1' }, 'junk'],
		}), { rows: [{ tag: 'B', type: 'trojan' }, { tag: 'A', type: 'vless' }], error: '' }],
		['a node without a type', JSON.stringify({ outbounds: [{ tag: 'X', server: 'h', server_port: 1 }] }),
			{ rows: [{ tag: 'X', type: '' }], error: '' }],
		['text that is not JSON', 'proxies: []', { rows: [], error: 'error.subscriptionNotSingBox' }],
		['JSON without outbounds', '{"route":{}}', { rows: [], error: 'error.subscriptionNotSingBox' }],
	])('%s', (_, raw, expected) => {
		expect(nodeRows(raw)).toEqual(expected)
	})

	it.each([
		['', ['HK-01', 'hk-02', 'JP']],
		['  Hk ', ['HK-01', 'hk-02']],
		['jp', ['JP']],
		['us', []],
	])('filter %j', (filter, tags) => {
		const rows = ['HK-01', 'hk-02', 'JP'].map(tag => ({ tag, type: 'trojan' }))
		expect(filterNodeRows(rows, filter).map(row => row.tag)).toEqual(tags)
	})

	it('takes only the nodes of a converted paste', () => {
		expect(addedNodes(JSON.stringify({ outbounds: [node('N'), { type: 'direct', tag: 'direct' }] }))).toEqual([node('N')])
		expect(addedNodes('not json')).toEqual([])
	})
})

describe('WireGuard nodes', () => {
	const endpoint = (tag: string) => ({ type: 'wireguard', tag, address: ['10.0.0.2/32'], private_key: 'k',
		peers: [{ address: 'w', port: 51820, public_key: 'p' }] })
	const config = {
		outbounds: [node('A'), { type: 'selector', tag: 'select', outbounds: ['A', 'W', 'V'] }],
		endpoints: [endpoint('W'), endpoint('V'), { type: 'tailscale', tag: 'ts' }],
	}

	it('are listed after the outbounds, and deleted from the endpoints and the groups', () => {
		expect(nodeRows(JSON.stringify(config)).rows).toEqual([
			{ tag: 'A', type: 'trojan' }, { tag: 'W', type: 'wireguard' }, { tag: 'V', type: 'wireguard' },
		])
		const result = replaceNodes(config, ['A', 'V'], [endpoint('N')])
		expect(result.endpoints).toEqual([endpoint('V'), { type: 'tailscale', tag: 'ts' }, endpoint('N')])
		expect(result.outbounds).toEqual([node('A'), { type: 'selector', tag: 'select', outbounds: ['A', 'V', 'N'] }])
	})

	it('come in with a converted paste', () => {
		expect(addedNodes(JSON.stringify({ outbounds: [node('A')], endpoints: [endpoint('W')] }))).toEqual([node('A'), endpoint('W')])
	})
})

describe('keeping and adding nodes', () => {
	const config = {
		outbounds: [
			node('A'), { type: 'selector', tag: 'select', outbounds: ['A', 'B', 'auto'], default: 'B' },
			node('B'), { type: 'urltest', tag: 'auto', outbounds: ['A', 'B'] }, node('C'), { type: 'direct', tag: 'direct' },
		],
		route: { final: 'select' },
	}

	it('keeps kept nodes in stored order, then the added, then the rest, and mends the groups', () => {
		const result = replaceNodes(config, ['C', 'A'], [node('N', 'vmess')])
		expect(result.route).toEqual({ final: 'select' })
		expect(result.outbounds).toEqual([
			node('A'), node('C'), node('N', 'vmess'),
			{ type: 'selector', tag: 'select', outbounds: ['A', 'auto', 'N'] },
			{ type: 'urltest', tag: 'auto', outbounds: ['A'] },
			{ type: 'direct', tag: 'direct' },
		])
	})

	it('keeping every node changes no group, only the order (nodes first)', () => {
		const tags = (list: unknown) => (list as Array<{ tag: string }>).map(outbound => outbound.tag)
		const result = replaceNodes(config, ['A', 'B', 'C'], [])
		expect(tags(result.outbounds)).toEqual(['A', 'B', 'C', 'select', 'auto', 'direct'])
		expect(result.outbounds).toEqual(expect.arrayContaining(config.outbounds))
	})

	it('leaves the stored configuration untouched', () => {
		const before = JSON.stringify(config)
		replaceNodes(config, [], [node('N')])
		expect(JSON.stringify(config)).toBe(before)
	})

	it('a node a ShadowTLS outbound carries comes with that outbound, and only the node joins the selector', () => {
		const carried = { type: 'shadowsocks', tag: 'S', method: 'aes-128-gcm', password: 'p', detour: 'S-tls' }
		const carrier = { type: 'shadowtls', tag: 'S-tls', server: 't', server_port: 443 }
		const added = addedNodes(JSON.stringify({ outbounds: [carrier, carried, { type: 'direct', tag: 'direct' }] }))
		expect(added).toEqual([carried, carrier])
		expect(nodeRows(JSON.stringify({ outbounds: [carrier, carried] })).rows).toEqual([{ tag: 'S', type: 'shadowsocks' }])
		const result = replaceNodes(config, ['A'], added)
		expect(result.outbounds).toContainEqual(carrier)
		expect(result.outbounds).toContainEqual({ type: 'selector', tag: 'select', outbounds: ['A', 'auto', 'S'] })
		// Kept, the carrier stays beside its node, never listed as one.
		expect(replaceNodes(result, ['S'], []).outbounds).toEqual(expect.arrayContaining([carried, carrier]))
	})

	it('an added node already in the selector is not listed twice', () => {
		const result = replaceNodes({ outbounds: [{ type: 'selector', tag: 'select', outbounds: ['N'] }] }, [], [node('N')])
		expect(result.outbounds).toContainEqual({ type: 'selector', tag: 'select', outbounds: ['N'] })
	})
})
