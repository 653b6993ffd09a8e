import { describe, expect, it, vi } from 'vitest'

import en from '@/i18n/lang/en.json'
import { englishOf } from '../../../test-support/messageText'
import { createTranslator } from '../i18n/message'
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
		return message.startsWith('{') ? englishOf(JSON.parse(message).values.detail) : message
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
		// YAML reads a colon and a space, or one at the end of a line, as a key.
		['a link whose value ends in a colon', 'vless://u@h.example:443?type=grpc&serviceName=Telegram:#A\nss://abc#B', 'share-links'],
		['a link named with a colon', 'ss://abc#Join: @channel', 'share-links'],
		['a link named with a colon at the end', 'trojan://p@h.example:443#Telegram:', 'share-links'],
		['links beside a comment and a banner line', '# free nodes\nvmess://e30=#A: 1\nJoin: @channel\nss://abc#B', 'share-links'],
		['a Clash document whose values are links', 'proxies: []\nproxy-providers:\n  p: {type: http, url: "https://p.example/x"}', 'clash'],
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

	it('leaves out a group emptied by dropped ssr nodes, sending its rules direct', async () => {
		const text = 'proxies:\n  - {name: A, type: ss}\n  - {name: R, type: ssr}\nproxy-groups:\n  - {name: G, type: select, proxies: [R]}\n  - {name: H, type: select, proxies: [G, A]}'
		expect(tags((await load(text)).config)).toEqual(['A', 'H', 'direct', 'select'])
		expect((await load(text)).config.outbounds[1]).toEqual({ type: 'selector', tag: 'H', outbounds: ['A'] })
		expect((await load(`${text}\nrules:\n  - DOMAIN,g.example,G\n  - MATCH,H`)).config.route.rules)
			.toEqual([{ domain: ['g.example'], outbound: 'direct' }, { outbound: 'H' }])
		// A group that names no member at all is the document's fault.
		expect(await detailOf(() => load('proxies:\n  - {name: A, type: ss}\nproxy-groups:\n  - {name: G, type: select, proxies: []}')))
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

	it('renames a node offered twice by providers, also when the renamed name is taken', async () => {
		const provider = (url: string) => `proxy-providers:\n  p1: {type: http, url: "${url}/1"}\n  p2: {type: http, url: "${url}/2"}\n`
		const twice = await load(`proxies:\n  - {name: A, type: ss}\n${provider('https://x')}`,
			{ 'https://x/1': 'proxies:\n  - {name: B, type: ss}', 'https://x/2': 'proxies:\n  - {name: B, type: ss}' })
		expect(tags(twice.config)).toContain('p2:B')
		const thrice = `proxies:\n  - {name: A, type: ss}\n  - {name: "p2:A", type: ss}\n${provider('https://y')}`
		expect(tags((await load(thrice, { 'https://y/1': 'proxies: []', 'https://y/2': 'proxies:\n  - {name: A, type: ss}' })).config))
			.toContain('p2:A 2')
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
		// Entries of one field in a row join one rule; each RULE-SET keeps its policy.
		const expansion = (outbound: string) => [
			{ domain_suffix: ['a.com', '.b.com'], outbound },
			{ domain_regex: ['(?i)^.*\\.c\\.com$'], outbound },
			{ domain: ['d.com'], outbound },
		]
		expect(config.route.rules).toEqual([...expansion('A'), ...expansion('direct')])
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
		['a provider read from a bundle', 'proxy-providers:\n  p: {type: http, url: "https://x", path-in-bundle: p.yaml}', 'p: provider transport'],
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

describe('proxy providers', () => {
	it('applies an override of TLS options to the TLS nodes of a share-link provider and keeps the others', async () => {
		// Share links as a converter answers them: trojan with TLS, shadowsocks without.
		const convert = async (text: string) => JSON.stringify({
			outbounds: text.trim().split('\n').map(line => {
				const name = line.split('#')[1]
				return line.startsWith('trojan://')
					? { type: 'trojan', tag: name, server: '127.0.0.1', server_port: 443, password: 'p', tls: { enabled: true, server_name: 'a.example' } }
					: { type: 'shadowsocks', tag: name, server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'p' }
			}),
		})
		const text = [
			'proxy-providers:',
			'  mixed:',
			'    type: http',
			'    url: https://p.example/links',
			'    override: {skip-cert-verify: true, sni: b.example, udp: false, additional-prefix: "[m] "}',
			'proxy-groups:',
			'  - {name: Proxy, type: select, use: [mixed]}',
		].join('\n')
		const config = JSON.parse(await importSubscriptionText(text, {
			convertNodes: convert,
			loadProvider: async () => 'trojan://p@127.0.0.1:443#T1\nss://x@127.0.0.1:8388#S1',
		}))
		expect(config.outbounds.slice(0, 2)).toEqual([
			{ type: 'trojan', tag: '[m] T1', server: '127.0.0.1', server_port: 443, password: 'p', network: 'tcp', tls: { enabled: true, server_name: 'b.example', insecure: true } },
			{ type: 'shadowsocks', tag: '[m] S1', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'p', network: 'tcp' },
		])
	})
})

describe('sing-box documents as users have them', () => {
	const node = (extra: Record<string, unknown> = {}) => ({
		type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: '2022-blake3-aes-128-gcm', password: 'a//b', ...extra,
	})

	it.each([
		['a line comment after a value and before a key', '{\n  "inbounds": [{"type": "mixed", // the local port\n  "listen_port": 2080}],\n  "outbounds": [%NODE%]\n}'],
		['a comment on its own line, a block comment and a URL', '// client\n{ /* nodes */ "outbounds": [%NODE%], "route": {"rule_set": [{"type": "remote", "tag": "r", "url": "https://x.example/r.srs"}]}} // end'],
		['a comment holding quotes and a star', '{"outbounds": [%NODE%] /* "a" * b */, "inbounds": [{"type": "mixed", "listen_port": 2080}] // "x\n}'],
	])('reads %s as sing-box does', async (_, text) => {
		const { config } = await load(text.replace('%NODE%', JSON.stringify(node({ tag: 'n' }))))
		expect(config.outbounds[0]).toEqual(node({ tag: 'n' }))
		for (const inbound of config.inbounds ?? []) {
			expect(inbound).toEqual({ type: 'mixed', listen_port: 2080 })
		}
		if (config.route) {
			expect(config.route.rule_set[0].url).toBe('https://x.example/r.srs')
		}
	})

	it('leaves a YAML text with "//" in a value to YAML', () => {
		expect(detectSubscriptionFormat('{proxies: [{name: a, type: ss, plugin-opts: {host: http://x.example}}]}').document).toEqual({
			proxies: [{ name: 'a', type: 'ss', 'plugin-opts': { host: 'http://x.example' } }],
		})
	})

	it('gives outbounds without a tag the first free tag of their type', async () => {
		const { config } = await load(JSON.stringify({
			outbounds: [node(), node({ tag: 'shadowsocks' }), node({ tag: '' }), { type: 'direct' }, { type: 'block' }],
		}))
		expect(tags(config)).toEqual(['shadowsocks-1', 'shadowsocks', 'shadowsocks-2', 'direct', 'block', 'select'])
		expect(config.outbounds.at(-1)).toEqual({
			type: 'selector', tag: 'select', outbounds: ['shadowsocks-1', 'shadowsocks', 'shadowsocks-2'], default: 'shadowsocks-1',
		})
	})

	it.each([
		['names a tag two outbounds share', [node({ tag: 'HK' }), node({ tag: 'JP' }), node({ tag: 'HK' })], '{"key":"error.subscriptionDuplicateTag","values":{"tag":{"literal":"HK"}}}'],
		['refuses a tag that is not text', [node({ tag: 7 })], 'error.subscriptionBadTags'],
	])('%s', async (_, outbounds, message) => {
		const refusal = await load(JSON.stringify({ outbounds })).then(() => '', (error: unknown) => (error as Error).message)
		expect(refusal).toBe(message)
	})
})

// Some imports here build profiles of several MiB, which a loaded two-core
// machine takes seconds for: the default 5 s would fail them there.
describe('rule providers', { timeout: 30_000 }, () => {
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

	it('refuses a nested RULE-SET in a classical provider', async () => {
		const text = 'proxies:\n  - {name: A, type: ss}\nrule-providers:\n  c: {type: http, behavior: classical, url: "https://r.example/c", format: text}\nrules:\n  - RULE-SET,c,A'
		expect(await detailOf(() => load(text, { 'https://r.example/c': 'RULE-SET,x,DIRECT' }))).toBe('c: nested/final rule')
	})

	it('joins only the lines a provider brought, and only where the rule routes alike', async () => {
		const { config } = await load([
			'proxies:',
			'  - {name: A, type: ss}',
			'rule-providers:',
			'  c: {type: http, behavior: classical, url: "https://r.example/c", format: text}',
			'rules:',
			'  - DOMAIN-SUFFIX,own.example,A',
			'  - DOMAIN-SUFFIX,mine.example,A',
			'  - RULE-SET,c,A',
			'  - DOMAIN-SUFFIX,after.example,A',
		].join('\n'), { 'https://r.example/c': [
			'DOMAIN-SUFFIX,one.example', 'DOMAIN-SUFFIX,two.example', 'DST-PORT,80', 'DST-PORT,443/8000-9000',
			'DST-PORT,8443', 'IP-CIDR,10.0.0.0/8', 'IP-CIDR,172.16.0.0/12', 'DOMAIN-SUFFIX,three.example',
		].join('\n') })
		expect(config.route.rules).toEqual([
			{ domain_suffix: ['own.example'], outbound: 'A' },
			{ domain_suffix: ['mine.example'], outbound: 'A' },
			{ domain_suffix: ['one.example', 'two.example'], outbound: 'A' },
			{ port: [80], outbound: 'A' },
			{ port: [443], port_range: ['8000:9000'], outbound: 'A' },
			{ port: [8443], outbound: 'A' },
			{ action: 'resolve', inbound: ['quenmoor-clash-resolve'] },
			{ ip_cidr: ['10.0.0.0/8', '172.16.0.0/12'], outbound: 'A' },
			{ domain_suffix: ['three.example'], outbound: 'A' },
			{ domain_suffix: ['after.example'], outbound: 'A' },
		])
	})

	// A native failure answer, as the bridge rejects with it.
	const nativeAnswer = (key: string, values?: Record<string, string | number>) => new Error(values ? JSON.stringify({ key, values }) : key)
	const RULE_DOCUMENT = [
		'proxies:',
		'  - {name: A, type: ss}',
		'rule-providers:',
		'  reject: {type: http, behavior: domain, url: "https://r.example/reject.yaml"%LIMIT%}',
		'rules:',
		'  - RULE-SET,reject,REJECT',
		'  - MATCH,A',
	].join('\n')
	const kinds = { rule: { key: 'subscriptions.ruleProvider' }, proxy: { key: 'subscriptions.proxyProvider' } }
	const named = (kind: keyof typeof kinds, url: string) => ({ kind: kinds[kind], name: { literal: 'reject' }, url: { literal: url } })

	it.each([
		['a 404', nativeAnswer('native.subscriptionNotFound'), '',
			{ key: 'error.providerHttpStatus', values: { status: { literal: '404 Not Found' } } }],
		['a 500', nativeAnswer('native.subscriptionHttpStatus', { status: '500 Internal Server Error' }), '',
			{ key: 'error.providerHttpStatus', values: { status: { literal: '500 Internal Server Error' } } }],
		['a 403', nativeAnswer('native.subscriptionForbidden'), '',
			{ key: 'error.providerHttpStatus', values: { status: { literal: '403 Forbidden' } } }],
		['a name that does not resolve', nativeAnswer('native.subscriptionFetchFailed', { error: 'native.transportNameNotResolved' }), '',
			{ key: 'error.providerUnreachable', values: { error: { key: 'native.transportNameNotResolved' } } }],
		['a time-out', nativeAnswer('native.subscriptionFetchFailed', { error: 'native.transportTimedOut' }), '',
			{ key: 'error.providerUnreachable', values: { error: { key: 'native.transportTimedOut' } } }],
		['a reason that is no transport key', nativeAnswer('native.subscriptionFetchFailed', { error: 'Connection refused' }), '',
			{ key: 'error.providerUnreachable', values: { error: { key: 'native.transportFailed' } } }],
		['a disk that is full', nativeAnswer('native.diskFull'), '',
			{ key: 'error.providerFailed', values: { error: 'native.diskFull' } }],
		['a library\'s words', 'Operation timed out after 14999 milliseconds with 177 bytes received', '',
			{ key: 'error.providerFailed', values: { error: 'native.commandFailed' } }],
		['a body over the profile\'s limit, its size unknown', nativeAnswer('error.subscriptionTooLarge'), '',
			{ key: 'error.providerTooLarge', values: { limit: { literal: '6 MiB' } } }],
		['a body over the profile\'s limit, its size told', nativeAnswer('error.subscriptionTooLarge', { size: 13_000_000 }), '',
			{ key: 'error.providerOverProfile', values: { size: { literal: '12.4 MiB' }, limit: { literal: '6 MiB' } } }],
		['a body over its own size-limit', nativeAnswer('error.subscriptionTooLarge'), ', size-limit: 5000',
			{ key: 'error.providerTooLarge', values: { limit: { literal: '4.9 KB' } } }],
		['a text that is not UTF-8', nativeAnswer('native.subscriptionNotUtf8'), '', { key: 'error.providerNotText', values: {} }],
		['another failure', nativeAnswer('native.appDirNotFound'), '',
			{ key: 'error.providerFailed', values: { error: 'native.appDirNotFound' } }],
	])('names the rule provider and its address for %s', async (_, failure, limit, expected) => {
		const text = RULE_DOCUMENT.replace('%LIMIT%', limit)
		const refusal = await importSubscriptionText(text, { convertNodes, loadProvider: async () => { throw failure } })
			.then(() => undefined, (error: unknown) => error as Error)
		expect(refusal?.name).toBe('ImportError')
		expect(JSON.parse(refusal!.message)).toEqual({
			key: expected.key, values: { ...named('rule', 'https://r.example/reject.yaml'), ...expected.values },
		})
	})

	it('says once, in the page\'s words and with its secret masked, where a provider timed out', async () => {
		const text = RULE_DOCUMENT.replace('%LIMIT%', '').replace('https://r.example/reject.yaml', 'http://127.0.0.1:9/sub/s3cr3t/drip?token=abc')
		const failure = nativeAnswer('native.subscriptionFetchFailed', { error: 'native.transportTimedOut' })
		const refusal = await importSubscriptionText(text, { convertNodes, loadProvider: async () => { throw failure } })
			.then(() => '', (error: unknown) => (error as Error).message)
		const shown = createTranslator(en).translate(refusal)
		expect(shown).toBe('The rule provider "reject" could not be reached at http://127.0.0.1:9/sub/[REDACTED]/drip?token=[REDACTED]:'
			+ ' the server did not answer in time. The previous profile was not replaced.')
		expect(shown).not.toContain('s3cr3t')
		expect(shown).not.toContain('native.')
	})

	it('reads a provider refusal as the provider\'s, never as the subscription\'s', async () => {
		const failure = nativeAnswer('native.subscriptionHttpStatus', { status: '404 Not Found' })
		const refusal = await importSubscriptionText(RULE_DOCUMENT.replace('%LIMIT%', ''), { convertNodes, loadProvider: async () => { throw failure } })
			.then(() => '', (error: unknown) => (error as Error).message)
		expect(createTranslator(en).translate(refusal)).toBe(
			'The rule provider "reject" answered HTTP 404 Not Found at https://r.example/reject.yaml. The previous profile was not replaced.')
	})

	it.each([
		['proxy', 'proxy-providers:\n  HK:\n    type: file\n    path: ./nodes/hk.yaml\nproxy-groups:\n  - {name: P, type: select, use: [HK]}',
			'The proxy provider "HK" is read from "./nodes/hk.yaml", a file on the device this profile was written for; '
			+ 'a subscription fetched by its address cannot read it. Ask your provider for a link list of the nodes or for the full profile '
			+ 'with the nodes in it. The previous profile was not replaced.'],
		['rule', 'proxies:\n  - {name: A, type: ss}\nrule-providers:\n  ads: {type: file, behavior: domain, path: ./rules/ads.yaml}\nrules:\n  - RULE-SET,ads,REJECT',
			'The rule provider "ads" is read from "./rules/ads.yaml", a file on the device this profile was written for; '
			+ 'a subscription fetched by its address cannot read it. Ask your provider for the full profile with these rules in it, '
			+ 'or with the web address of the rule list. The previous profile was not replaced.'],
	])('says that a %s provider read from a local file cannot be read by a subscription fetched by its address', async (_, text, expected) => {
		const refusal = await importSubscriptionText(text, { convertNodes, loadProvider: async () => '' })
			.then(() => '', (error: unknown) => (error as Error).message)
		expect(createTranslator(en).translate(refusal)).toBe(expected)
	})

	it('advises a Clash user what to ask for, not another format', async () => {
		const refusal = await importSubscriptionText('proxies:\n  - {name: A, type: ss}\nrules:\n  - MATCH,Nowhere', { convertNodes })
			.then(() => '', (error: unknown) => (error as Error).message)
		expect(createTranslator(en).translate(refusal)).toBe('Cannot carry over this part of the subscription: target: Nowhere. '
			+ 'Ask your provider for the same nodes as a link list or as a full profile, or import a copy without this part. '
			+ 'The previous profile was not replaced.')
	})

	it('takes rule lists over a subscription\'s 2 MiB and holds proxy providers to it', async () => {
		const count = 75_000
		const domains = Array.from({ length: count }, (_, i) => `  - '+.site-${String(i).padStart(6, '0')}.example.org'`)
		const list = `payload:\n${domains.join('\n')}\n`
		expect(list.length).toBeGreaterThan(2.2 * 1024 * 1024)
		const { config } = await load(RULE_DOCUMENT.replace('%LIMIT%', ''), { 'https://r.example/reject.yaml': list })
		expect(config.route.rules).toEqual([{ rule_set: ['reject'], action: 'reject' }, { outbound: 'A' }])
		const [{ rules: [listed] }] = config.route.rule_set
		expect(listed.domain_suffix).toHaveLength(count)
		expect(listed.domain_suffix[count - 1]).toBe('site-074999.example.org')

		const nodes = `proxies:\n${Array.from({ length: 45_000 }, (_, i) => `  - {name: n${i}, type: ss, server: 127.0.0.1, port: 8388}`).join('\n')}\n`
		const proxies = 'proxy-providers:\n  reject: {type: http, url: "https://p.example/nodes.yaml"}\n'
		const refusal = await load(proxies, { 'https://p.example/nodes.yaml': nodes }).then(() => undefined, (error: unknown) => error as Error)
		expect(JSON.parse(refusal!.message)).toEqual({
			key: 'error.providerTooLarge', values: { ...named('proxy', 'https://p.example/nodes.yaml'), limit: { literal: '2 MiB' } },
		})
	})

	it('refuses a profile that outgrows 6 MiB with its provider rules, naming that cause', async () => {
		// Two lists, each well under 6 MiB of text, over it together.
		const lines = (list: string) => Array.from({ length: 49_000 }, (_, i) => `DOMAIN-KEYWORD,${list}-${i}-${'k'.repeat(60)}`).join('\n')
		const text = RULE_DOCUMENT.replace('behavior: domain', 'behavior: classical, format: text').replace('%LIMIT%', '')
			.replace('rules:', '  other: {type: http, behavior: classical, url: "https://r.example/other.txt", format: text}\nrules:')
			.replace('  - MATCH,A', '  - RULE-SET,other,REJECT\n  - MATCH,A')
		const refusal = await load(text, { 'https://r.example/reject.yaml': lines('reject'), 'https://r.example/other.txt': lines('other') })
			.then(() => '', (error: unknown) => (error as Error).message)
		expect(refusal).toBe('error.profileTooLarge')
	})

	// Lists as they are published: a direct list in the payload form, an
	// address list as text, 157,000 lines in all.
	const LISTS_DOCUMENT = [
		'proxies:',
		'  - {name: A, type: ss}',
		'rule-providers:',
		'  direct: {type: http, behavior: domain, url: "https://r.example/direct.yaml", format: yaml}',
		'  cncidr: {type: http, behavior: ipcidr, url: "https://r.example/cncidr.txt", format: text}',
		'  lan: {type: inline, behavior: ipcidr, payload: [192.168.0.0/16]}',
		'rules:',
		'  - DOMAIN,own.example,A',
		'  - RULE-SET,direct,DIRECT',
		'  - RULE-SET,lan,DIRECT,no-resolve',
		'  - RULE-SET,cncidr,DIRECT,no-resolve',
		'  - RULE-SET,cncidr,A,src',
		'  - RULE-SET,cncidr,REJECT',
		'  - MATCH,A',
	].join('\n')
	const DIRECT_ENTRIES = 120_000
	const CIDR_ENTRIES = 37_000
	const directList = () => {
		const entries = Array.from({ length: DIRECT_ENTRIES - 3 }, (_, i) => `  - '+.site-${String(i).padStart(6, '0')}.example.cn'`)
		return `payload:\n${[...entries, "  - 'Exact.Example.CN'", "  - '.dot.example.cn'", "  - '*.wild?.example.cn'"].join('\n')}\n`
	}
	const cidrList = () => `# China addresses\n${Array.from({ length: CIDR_ENTRIES }, (_, i) => `1.${i >> 8 & 255}.${i & 255}.0/24`).join('\n')}\n`

	it('carries a long domain or address list as one rule set, the provider rules counting the lines the subscription wrote', async () => {
		const { config, loadProvider } = await load(LISTS_DOCUMENT, {
			'https://r.example/direct.yaml': directList(), 'https://r.example/cncidr.txt': cidrList(),
		})
		expect(loadProvider).toHaveBeenCalledTimes(2)
		expect(config.route.rules).toEqual([
			{ domain: ['own.example'], outbound: 'A' },
			{ rule_set: ['direct'], outbound: 'direct' },
			// A short list is expanded as before.
			{ ip_cidr: ['192.168.0.0/16'], outbound: 'direct' },
			{ rule_set: ['cncidr'], outbound: 'direct' },
			{ rule_set: ['cncidr'], rule_set_ip_cidr_match_source: true, outbound: 'A' },
			// The address list's entries want the destination's address, as an IP-CIDR line does.
			{ action: 'resolve', inbound: ['quenmoor-clash-resolve'] },
			{ rule_set: ['cncidr'], action: 'reject' },
			{ outbound: 'A' },
		])
		const [direct, cncidr, ...others] = config.route.rule_set
		expect(others).toEqual([])
		expect(direct.type).toBe('inline')
		expect(direct.tag).toBe('direct')
		const [listed] = direct.rules
		expect(listed.domain_suffix).toHaveLength(DIRECT_ENTRIES - 2)
		expect(listed.domain_suffix.slice(-2)).toEqual(['site-119996.example.cn', '.dot.example.cn'])
		expect(listed.domain).toEqual(['exact.example.cn'])
		expect(listed.domain_regex).toEqual(['(?i)^.*\\.wild.\\.example\\.cn$'])
		expect(cncidr).toEqual({ type: 'inline', tag: 'cncidr', rules: [{ ip_cidr: expect.any(Array) }] })
		expect(cncidr.rules[0].ip_cidr).toHaveLength(CIDR_ENTRIES)
		expect(cncidr.rules[0].ip_cidr[CIDR_ENTRIES - 1]).toBe('1.144.135.0/24')
	})

	it.each([
		[1_000, 'expanded', [{ ip_cidr: expect.any(Array), outbound: 'direct' }]],
		[1_001, 'carried', [{ rule_set: ['cncidr'], outbound: 'direct' }]],
	])('keeps an address list of %i entries %s', async (count, _, rules) => {
		const text = 'proxies:\n  - {name: A, type: ss}\nrule-providers:\n'
			+ '  cncidr: {type: http, behavior: ipcidr, url: "https://r.example/cncidr.txt", format: text}\n'
			+ 'rules:\n  - RULE-SET,cncidr,DIRECT,no-resolve\n'
		const list = Array.from({ length: count }, (_, i) => `10.${i >> 8}.${i & 255}.0/24`).join('\n')
		const { config } = await load(text, { 'https://r.example/cncidr.txt': list })
		expect(config.route.rules).toEqual(rules)
		expect(config.route.rule_set?.[0].rules[0].ip_cidr ?? config.route.rules[0].ip_cidr).toHaveLength(count)
	})

	it('keeps a rule set\'s tag apart from the geo rule sets the profile names', async () => {
		const text = LISTS_DOCUMENT.replace('  - DOMAIN,own.example,A', '  - GEOSITE,cn,DIRECT')
		const { config } = await load(text, { 'https://r.example/direct.yaml': directList(), 'https://r.example/cncidr.txt': cidrList() })
		expect(config.route.rule_set.map((entry: { tag: string }) => entry.tag)).toEqual(['direct', 'cncidr', 'quenmoor-import-geosite-cn'])
		expect(config.route.rules[0]).toEqual({ rule_set: ['quenmoor-import-geosite-cn'], outbound: 'direct' })
	})
})
