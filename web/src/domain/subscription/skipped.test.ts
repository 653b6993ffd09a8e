import { describe, expect, it, vi } from 'vitest'

import { countingConverter, emptySkipReport, skipNotices, skippedLinks, skippedProxy, skippedTypesText } from './skipped'

const answer = (...types: string[]) => JSON.stringify({ outbounds: types.map((type, i) => ({ type, tag: `n${i}` })) })

describe('links left out of a share-link list', () => {
	it.each([
		['every link came back', 'ss://a#1\nvmess://b\n', answer('shadowsocks', 'vmess'), []],
		['unknown schemes are named as written', 'ssr://x\nsnell://y\nss://a#1', answer('shadowsocks'), ['ssr', 'snell']],
		['a link the converter refused is named by its type', 'hy2://a@h#1\nhysteria2://b@h#2\ntrojan://c@h', answer('hysteria2', 'trojan'), ['hysteria2']],
		['web addresses and plain lines are no links', 'https://t.me/channel\nWelcome!\nss://a#1', answer('shadowsocks'), []],
		['a base64 list is read decoded', btoa('ss://a#1\r\nmieru://m\n'), answer('shadowsocks'), ['mieru']],
		['a WireGuard link comes back as an endpoint', 'wg://k@h:1\nwireguard://k@h:2', answer('wireguard'), ['wireguard']],
	])('%s', (_, text, converted, types) => {
		expect(skippedLinks(text, JSON.parse(converted).outbounds).map(node => node.type)).toEqual(types)
	})

	it('names a Clash proxy by its type, and by the network the core lacks', () => {
		expect(skippedProxy({ name: 'S', type: 'snell' })).toEqual({ type: 'snell', name: 'S' })
		expect(skippedProxy({ name: 'K', type: 'vmess', network: 'kcp' })).toEqual({ type: 'vmess/kcp', name: 'K' })
		expect(skippedProxy({ name: 'W', type: 'vless', network: 'ws' })).toEqual({ type: 'vless', name: 'W' })
		expect(skippedProxy('not a mapping')).toEqual({ type: 'unknown' })
	})

	// Published examples carry placeholders where a value of the user's own
	// belongs; the notice names the option and why it cannot be carried.
	it.each([
		[{ type: 'vmess', fingerprint: 'xxxx' }, 'fingerprint: not a SHA-256 certificate fingerprint'],
		[{ type: 'trojan', fingerprint: 'AB:'.repeat(31) + 'AB' }, 'fingerprint: a certificate pin the core cannot check'],
		[{ type: 'wireguard', 'private-key': 'key' }, 'private-key: cannot be read as a WireGuard key (32 bytes in base64)'],
		[{ type: 'ssh', 'private-key': 'key' }, 'private-key: cannot be read as a key (a file name or a placeholder)'],
		[{ type: 'ssh', 'private-key': '-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----' }, undefined],
		[{ type: 'wireguard', 'private-key': btoa('k'.repeat(32)), peers: [] }, undefined],
	])('names why a proxy with %o was left out', (proxy, reason) => {
		expect(skippedProxy({ name: 'P', server: 'p.example', port: 443, ...proxy }).reason).toBe(reason)
	})

	it('names each reason beside its type and count', () => {
		expect(skippedTypesText([
			{ type: 'vmess', reason: 'fingerprint: not a SHA-256 certificate fingerprint' }, { type: 'ssr' },
			{ type: 'vmess', reason: 'fingerprint: not a SHA-256 certificate fingerprint' }, { type: 'vmess' },
		])).toBe('vmess (2: fingerprint: not a SHA-256 certificate fingerprint), ssr (1), vmess (1)')
	})
})

describe('the counting converter', () => {
	it('records what a share-link list lost and passes the answer on', async () => {
		const report = emptySkipReport()
		const convert = countingConverter(async () => answer('trojan'), report)
		expect(await convert('trojan://a@h\nssr://x\nssr://y')).toBe(answer('trojan'))
		expect(skippedTypesText(report.nodes)).toBe('ssr (2)')
	})

	it('takes "nothing converted" as an empty answer when links were given, so that they can be named', async () => {
		const report = emptySkipReport()
		const convert = countingConverter(async () => {
			throw new Error('native.subscriptionNoNodes')
		}, report)
		expect(JSON.parse(await convert('ssr://x\nsnell://y'))).toEqual({ outbounds: [] })
		expect(skippedTypesText(report.nodes)).toBe('ssr (1), snell (1)')
		expect(JSON.parse(await convert('{"proxies":[{"name":"S","type":"snell"}]}'))).toEqual({ outbounds: [] })
		// The front end's own documents are named by the Clash conversion.
		expect(report.nodes).toHaveLength(2)
	})

	it('passes other failures on, and "nothing converted" for a text without links', async () => {
		const report = emptySkipReport()
		const failing = vi.fn(async (text: string) => {
			throw new Error(text.startsWith('junk') ? 'native.subscriptionNoNodes' : 'native.converterTimeout')
		})
		const convert = countingConverter(failing, report)
		await expect(convert('junk only')).rejects.toThrow('native.subscriptionNoNodes')
		await expect(convert('ss://a#1')).rejects.toThrow('native.converterTimeout')
		expect(report.nodes).toEqual([])
	})
})

describe('the notices', () => {
	it('counts the nodes and lists the lines left out', () => {
		expect(skipNotices({ nodes: [{ type: 'ssr' }, { type: 'snell' }, { type: 'ssr' }], lines: [] })).toEqual([
			{ key: 'subscriptions.skippedNodes', values: { count: 3, types: { literal: 'ssr (2), snell (1)' } } },
		])
		expect(skipNotices({ nodes: [], lines: [{ line: 3, detail: 'unsupported protocol snell' }, { line: 9, last: 12, detail: 'section [mitm]' }] }))
			.toEqual([{ key: 'subscriptions.skippedLines', values: { count: 2, lines: { literal: 'line 3: unsupported protocol snell; lines 9-12: section [mitm]' } } }])
		expect(skipNotices(emptySkipReport())).toEqual([])
	})
})
