import { describe, expect, it, vi } from 'vitest'

import { detectSubscriptionFormat, importSubscriptionText } from './importText'
import type { ProviderRequest } from './providers'
import type { SkipReport } from './skipped'

// A stand-in for the native converter: every Clash proxy or share link
// becomes a shadowsocks outbound tagged with its name; "ssr" is dropped.
async function convertNodes(text: string): Promise<string> {
	let names: Array<{ name: string, type: string }>
	try {
		names = (JSON.parse(text) as { proxies: Array<{ name: string, type: string }> }).proxies
	} catch {
		names = text.trim().split('\n').map(line => ({ name: line.split('#')[1] ?? line, type: 'ss' }))
	}
	const outbounds = names.filter(proxy => proxy.type !== 'ssr').map((proxy, index) => ({
		type: 'shadowsocks', tag: proxy.name, server: '127.0.0.1', server_port: 1000 + index, method: 'aes-128-gcm', password: 'p',
	}))
	return JSON.stringify({ outbounds })
}

async function load(text: string, providers: Record<string, string> = {}, onSkipped?: (report: SkipReport) => void) {
	const loadProvider = vi.fn(async (request: ProviderRequest) => {
		const body = providers[request.url]
		if (body === undefined) {
			throw new Error(`unexpected ${request.url}`)
		}
		return body
	})
	const config = JSON.parse(await importSubscriptionText(text, { convertNodes, loadProvider, onSkipped }))
	return { config, loadProvider }
}

function tags(config: { outbounds: Array<{ tag: string }> }): string[] {
	return config.outbounds.map(outbound => outbound.tag)
}

async function detailOf(run: () => Promise<unknown>): Promise<string> {
	try {
		await run()
	} catch (error) {
		const message = (error as Error).message
		return message.startsWith('{') ? JSON.parse(message).values.detail : message
	}
	throw new Error('no refusal')
}

const iniText = '[Proxy]\nA = trojan, 127.0.0.1, 443, password=p\n'

describe('format detection', () => {
	it.each([
		['a Base64 client list is decoded', btoa(iniText), 'client-ini'],
		['a Base64 share-link list stays encoded', btoa('ss://x#a\nss://y#b'), 'share-links'],
		['JSON with outbounds and proxies is sing-box', '{"outbounds":[],"proxies":[]}', 'sing-box'],
		['a Clash document', 'proxies:\n  - {name: a, type: ss}', 'clash'],
		['multi-document YAML keeps the first', 'rules: []\n---\noutbounds: []', 'clash'],
		['a plain text', 'ss://abc#x', 'share-links'],
	])('%s', (_, text, format) => {
		expect(detectSubscriptionFormat(text).format).toBe(format)
	})

	it.each([
		['a YAML list', '- a\n- b'],
		['an alias bomb', ['a: &a [x,x,x,x,x,x,x,x,x,x]', 'b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]', 'c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]'].join('\n')],
	])('refuses %s', (_, text) => {
		expect(() => detectSubscriptionFormat(text)).toThrow('error.subscriptionNotSingBox')
	})

	it('counts the 2 MiB limit in UTF-8 bytes', async () => {
		const text = `#${'é'.repeat(1024 * 1024)}`
		expect(text.length).toBeLessThan(2 * 1024 * 1024)
		await expect(importSubscriptionText(text, { convertNodes })).rejects.toThrow('error.subscriptionTooLarge')
	})
})

describe('subscription import', () => {
	it('normalises a sing-box profile: direct and select appended in that order', async () => {
		const { config } = await load(JSON.stringify({ outbounds: [{ type: 'vmess', tag: 'n1', server: 'h', server_port: 1 }] }))
		expect(config.outbounds).toEqual([
			{ type: 'vmess', tag: 'n1', server: 'h', server_port: 1 },
			{ type: 'direct', tag: 'direct' },
			{ type: 'selector', tag: 'select', outbounds: ['n1'], default: 'n1' },
		])
	})

	it('converts Clash groups: renamed select, one block outbound, ssr dropped and reported once', async () => {
		const onSkipped = vi.fn()
		const { config } = await load([
			'proxies:',
			'  - {name: A, type: ss}',
			'  - {name: R, type: ssr}',
			'  - {name: quenmoor-group-select, type: ss}',
			'proxy-groups:',
			'  - {name: select, type: select, proxies: [A, R, REJECT]}',
			'  - {name: Auto, type: url-test, proxies: [A, DIRECT, REJECT], interval: 300, url: "https://t.example/204"}',
			'rules:',
			'  - DOMAIN-SUFFIX,ads.example,REJECT',
			'  - MATCH,select',
		].join('\n'), {}, onSkipped)
		expect(tags(config)).toEqual(['A', 'quenmoor-group-select', 'quenmoor-reject', 'quenmoor-group-select-import', 'Auto', 'direct', 'select'])
		expect(config.outbounds[3]).toEqual({ type: 'selector', tag: 'quenmoor-group-select-import', outbounds: ['A', 'quenmoor-reject'] })
		expect(config.outbounds[4]).toMatchObject({ type: 'clash-url-test', interval: '300s', lazy: true })
		expect(config.route.rules).toEqual([
			{ domain_suffix: ['ads.example'], action: 'reject' },
			{ outbound: 'quenmoor-group-select-import' },
		])
		expect(onSkipped).toHaveBeenCalledTimes(1)
		expect(onSkipped).toHaveBeenCalledWith({ nodes: [{ type: 'ssr', name: 'R' }], lines: [] })
	})

	it('leaves out a group emptied by dropped ssr nodes, and refuses it when a rule routes to it', async () => {
		const text = 'proxies:\n  - {name: A, type: ss}\n  - {name: R, type: ssr}\nproxy-groups:\n  - {name: G, type: select, proxies: [R]}\n  - {name: H, type: select, proxies: [G, A]}'
		expect(tags((await load(text)).config)).toEqual(['A', 'H', 'direct', 'select'])
		expect((await load(text)).config.outbounds[1]).toEqual({ type: 'selector', tag: 'H', outbounds: ['A'] })
		expect(await detailOf(() => load(`${text}\nrules:\n  - MATCH,G`))).toBe('empty group: G')
		expect(await detailOf(() => load('proxies:\n  - {name: A, type: ss}\nproxy-groups:\n  - {name: G, type: select, filter: nothing, include-all: true}')))
			.toBe('empty group: G')
	})

	it('does not convert local proxies when only share-link providers bring nodes', async () => {
		const convert = vi.fn(convertNodes)
		const text = 'proxy-providers:\n  p:\n    type: http\n    url: https://p.example/list\n'
		const config = JSON.parse(await importSubscriptionText(text, {
			convertNodes: convert,
			loadProvider: async () => 'ss://a#n1\nss://b#n2',
		}))
		expect(tags(config)).toEqual(['n1', 'n2', 'direct', 'select'])
		expect(convert).toHaveBeenCalledTimes(1)
	})

	it('renames a node offered twice by providers and refuses a third clash', async () => {
		const provider = (url: string) => `proxy-providers:\n  p1: {type: http, url: "${url}/1"}\n  p2: {type: http, url: "${url}/2"}\n`
		const twice = await load(`proxies:\n  - {name: A, type: ss}\n${provider('https://x')}`,
			{ 'https://x/1': 'proxies:\n  - {name: B, type: ss}', 'https://x/2': 'proxies:\n  - {name: B, type: ss}' })
		expect(tags(twice.config)).toContain('p2:B')
		const thrice = `proxies:\n  - {name: A, type: ss}\n  - {name: "p2:A", type: ss}\n${provider('https://y')}`
		expect(await detailOf(() => load(thrice, { 'https://y/1': 'proxies: []', 'https://y/2': 'proxies:\n  - {name: A, type: ss}' })))
			.toBe('p2: duplicate proxy A')
	})

	it('expands a rule provider once per import, per behaviour', async () => {
		const { config, loadProvider } = await load([
			'proxies:',
			'  - {name: A, type: ss}',
			'rule-providers:',
			'  d: {type: http, behavior: domain, url: "https://r.example/d", format: text}',
			'rules:',
			'  - RULE-SET,d,A',
			'  - RULE-SET,d,DIRECT',
		].join('\n'), { 'https://r.example/d': '+.a.com\n.b.com\n*.c.com\nd.com\n# note' })
		expect(loadProvider).toHaveBeenCalledTimes(1)
		expect(config.route.rules.slice(0, 4)).toEqual([
			{ domain_suffix: ['a.com'], outbound: 'A' },
			{ domain_suffix: ['.b.com'], outbound: 'A' },
			{ domain_regex: ['(?i)^.*\\.c\\.com$'], outbound: 'A' },
			{ domain: ['d.com'], outbound: 'A' },
		])
		expect(config.route.rules).toHaveLength(8)
	})

	it('wraps sub-rule conditions in AND and stops at MATCH', async () => {
		const { config } = await load([
			'proxies:',
			'  - {name: A, type: ss}',
			'rules:',
			'  - SUB-RULE,(NETWORK,tcp),s',
			'sub-rules:',
			'  s:',
			'    - DOMAIN,a.com,A',
			'    - MATCH,DIRECT',
			'    - DOMAIN,never.com,A',
		].join('\n'))
		expect(config.route.rules).toEqual([
			{ type: 'logical', mode: 'and', rules: [{ network: ['tcp'] }, { domain: ['a.com'] }], invert: false, outbound: 'A' },
			{ type: 'logical', mode: 'and', rules: [{ network: ['tcp'] }], invert: false, outbound: 'direct' },
		])
	})

	it.each([
		['a cyclic sub-rule', 'proxies:\n  - {name: A, type: ss}\nrules:\n  - SUB-RULE,(NETWORK,tcp),s\nsub-rules:\n  s:\n    - SUB-RULE,(NETWORK,udp),s', 'invalid or cyclic SUB-RULE'],
		['a cyclic group', 'proxies:\n  - {name: A, type: ss}\nproxy-groups:\n  - {name: G, type: select, proxies: [H]}\n  - {name: H, type: select, proxies: [G]}', 'cyclic or too deeply nested group: G'],
		['an unknown target', 'proxies:\n  - {name: A, type: ss}\nproxy-groups:\n  - {name: G, type: select, proxies: [Z]}', 'target: Z'],
		['a bad url-test interval', 'proxies:\n  - {name: A, type: ss}\nproxy-groups:\n  - {name: G, type: url-test, proxies: [A], interval: 0}', 'G: interval'],
		['a bad expected-status', 'proxies:\n  - {name: A, type: ss}\nproxy-groups:\n  - {name: G, type: fallback, proxies: [A], expected-status: "600"}', 'G: expected-status'],
		['hash-key with round-robin', 'proxies:\n  - {name: A, type: ss}\nproxy-groups:\n  - {name: G, type: load-balance, proxies: [A], strategy: round-robin, hash-key: in-user}', 'G: hash-key'],
		['a provider transport', 'proxy-providers:\n  p: {type: http, url: "https://x", proxy: Other}', 'p: provider transport'],
	])('refuses %s', async (_, text, detail) => {
		expect(await detailOf(() => load(text))).toBe(detail)
	})

	// The core's own example configuration has "url: url" as a placeholder.
	it.each([
		['a placeholder', 'proxy-providers:\n  provider1: {type: http, url: url, path: ./p.yaml}', 'provider1', 'url'],
		['another scheme', 'rule-providers:\n  rules: {type: http, behavior: domain, url: "ftp://r.example/x"}\nrules:\n  - RULE-SET,rules,DIRECT', 'rules', 'ftp://r.example/x'],
	])('names the provider and its address for %s', async (_, text, name, url) => {
		const refusal = await load(text).then(() => undefined, (error: unknown) => error as Error)
		expect(refusal?.name).toBe('ImportError')
		expect(JSON.parse(refusal!.message)).toEqual({ key: 'error.providerUrlInvalid', values: { name: { literal: name }, url: { literal: url } } })
	})

	it('upgrades legacy DNS servers', async () => {
		const { config } = await load(JSON.stringify({
			outbounds: [{ type: 'vmess', tag: 'n1', server: 'h', server_port: 1 }],
			dns: {
				servers: [
					{ tag: 'doh', address: 'https://1.1.1.1/dns-query' },
					{ tag: 'dot', address: 'tls://dns.example:8853', address_resolver: 'local' },
					{ tag: 'block', address: 'rcode://refused' },
				],
				final: 'block',
			},
		}))
		expect(config.dns).toEqual({
			servers: [
				{ type: 'https', tag: 'doh', server: '1.1.1.1' },
				{ type: 'tls', tag: 'dot', server: 'dns.example', server_port: 8853, domain_resolver: 'local' },
			],
			rules: [{ action: 'predefined', rcode: 'REFUSED' }],
		})
	})
})

describe('rule providers', () => {
	it('adds the RULE-SET flags to IP rules only and "no-resolve" to logical ones', async () => {
		const { config } = await load([
			'proxies:',
			'  - {name: A, type: ss}',
			'rule-providers:',
			'  c: {type: http, behavior: classical, url: "https://r.example/c", format: text}',
			'rules:',
			'  - RULE-SET,c,A,no-resolve',
		].join('\n'), { 'https://r.example/c': 'IP-CIDR,10.0.0.0/8\nDOMAIN,a.com\nAND,((DOMAIN,b.com),(IP-CIDR,1.0.0.0/8))' })
		expect(config.route.rules).toEqual([
			{ ip_cidr: ['10.0.0.0/8'], outbound: 'A' },
			{ domain: ['a.com'], outbound: 'A' },
			{ type: 'logical', mode: 'and', rules: [{ domain: ['b.com'] }, { ip_cidr: ['1.0.0.0/8'] }], invert: false, outbound: 'A' },
		])
	})

	it.each([
		['a nested RULE-SET in a classical provider', 'RULE-SET,x,DIRECT', 'c: nested/final rule', 0],
		['a provider larger than its size-limit', 'DOMAIN,a.com', 'c: provider too large', 5],
	])('refuses %s', async (_, body, detail, sizeLimit) => {
		const limit = sizeLimit ? `, size-limit: ${sizeLimit}` : ''
		const text = `proxies:\n  - {name: A, type: ss}\nrule-providers:\n  c: {type: http, behavior: classical, url: "https://r.example/c", format: text${limit}}\nrules:\n  - RULE-SET,c,A`
		expect(await detailOf(() => load(text, { 'https://r.example/c': body }))).toBe(detail)
	})
})
