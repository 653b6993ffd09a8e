import { readFileSync } from 'node:fs'
import path from 'node:path'

import { describe, expect, it } from 'vitest'

import { normalizeProfile } from './normalize'

// The sing-box documentation's ShadowTLS client, as the journeys import it.
const shadowTlsExample = readFileSync(path.join(import.meta.dirname, '..', '..', '..', 'e2e', 'fixtures', 'real-world',
	'singbox-shadowtls.json'), 'utf8')

const shadowsocks = (extra: Record<string, unknown>) => ({ type: 'shadowsocks', method: 'aes-128-gcm', password: 'p', ...extra })
const shadowTls = (tag: string, server: string, port: number) => ({
	type: 'shadowtls', tag, server, server_port: port, version: 3, password: 'x', tls: { enabled: true, server_name: 'a.example' },
})

describe('the nodes of a profile dialled through a detour', () => {
	it.each([
		['the documentation\'s ShadowTLS client: the untagged shadowsocks outbound at the ShadowTLS server', shadowTlsExample,
			[['shadowsocks', 'shadowsocks', '127.0.0.1', 1080]], { shadowsocks: 'shadowtls-out' }],
		['a tagged pair: the shadowsocks outbound\'s own server is not where its traffic goes',
			JSON.stringify({ outbounds: [shadowsocks({ tag: 'HK', server: 'ss.example', server_port: 8388, detour: 'HK-tls' }),
				shadowTls('HK-tls', 'tls.example', 443)] }),
			[['HK', 'shadowsocks', 'tls.example', 443]], { HK: 'HK-tls' }],
		['a chain of two ordinary nodes: each is a node at its own server',
			JSON.stringify({ outbounds: [shadowsocks({ tag: 'A', server: 'a.example', server_port: 1, detour: 'B' }),
				{ type: 'trojan', tag: 'B', server: 'b.example', server_port: 2, password: 'p' }] }),
			[['A', 'shadowsocks', 'a.example', 1], ['B', 'trojan', 'b.example', 2]], { A: 'B' }],
		['an untagged node beside a tag of its type, and a ShadowTLS outbound no one dials through',
			JSON.stringify({ outbounds: [shadowsocks({ tag: 'shadowsocks', server: 's.example', server_port: 3 }),
				shadowsocks({ detour: 'stls' }), shadowTls('stls', 't.example', 443), shadowTls('spare', 'u.example', 443)] }),
			[['shadowsocks', 'shadowsocks', 's.example', 3], ['shadowsocks-1', 'shadowsocks', 't.example', 443]], { 'shadowsocks-1': 'stls' }],
		['an outbound without a server through an ordinary node: only that node, as before',
			JSON.stringify({ outbounds: [shadowsocks({ tag: 'n', detour: 'B' }), shadowsocks({ tag: 'B', server: 'b.example', server_port: 2 })] }),
			[['B', 'shadowsocks', 'b.example', 2]], { n: 'B' }],
	])('%s', (_, text, expected, detours) => {
		const { config, nodes } = normalizeProfile(text)
		expect(nodes.map(node => [node.id, node.protocol, node.host, node.port])).toEqual(expected)
		const select = config.outbounds.find(outbound => outbound.tag === 'select')
		expect(select).toEqual({ type: 'selector', tag: 'select', outbounds: expected.map(([id]) => id), default: expected[0][0] })
		// The detours stay as written: the node's traffic still goes through them.
		for (const [tag, detour] of Object.entries(detours)) {
			expect(config.outbounds.find(outbound => outbound.tag === tag)?.detour).toBe(detour)
		}
	})

	it('lists a hysteria2 node that hops over a port range from port 0 at its range\'s first port', () => {
		const hopping = { type: 'hysteria2', tag: 'hop', server: 'h.example', server_port: 0, server_ports: '40000:50000', password: 'p', tls: { enabled: true } }
		const { config, nodes } = normalizeProfile(JSON.stringify({ outbounds: [hopping, { ...hopping, tag: 'list', server_ports: ['41000-42000'] }] }))
		expect(nodes.map(node => [node.id, node.port])).toEqual([['hop', 40000], ['list', 41000]])
		expect(config.outbounds.find(outbound => outbound.tag === 'select')?.outbounds).toEqual(['hop', 'list'])
	})

	it('starts the client\'s select group on the first node that does not point at this computer', () => {
		const node = (tag: string, server: string) => ({ type: 'trojan', tag, server, server_port: 443, password: 'p' })
		const banner = normalizeProfile(JSON.stringify({ outbounds: [node('t.me/channel', '127.0.0.1'), node('HK', 'hk.example')] })).config
		expect(banner.outbounds.find(outbound => outbound.tag === 'select')?.default).toBe('HK')
		// Proxies the user runs on this computer are no placeholders.
		const local = normalizeProfile(JSON.stringify({ outbounds: [node('a', '127.0.0.1'), node('b', '::1')] })).config
		expect(local.outbounds.find(outbound => outbound.tag === 'select')?.default).toBe('a')
	})

	it.each([
		['a ShadowTLS outbound alone', [shadowTls('stls', 't.example', 443)]],
		['a shadowsocks outbound through a ShadowTLS outbound without a server',
			[shadowsocks({ tag: 'n', detour: 'stls' }), { type: 'shadowtls', tag: 'stls', version: 3 }]],
	])('finds no node in %s', (_, outbounds) => {
		expect(() => normalizeProfile(JSON.stringify({ outbounds }))).toThrow('error.subscriptionNoNodes')
	})
})
