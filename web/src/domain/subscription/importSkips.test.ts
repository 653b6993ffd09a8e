import { describe, expect, it, vi } from 'vitest'

import en from '@/i18n/lang/en.json'
import { createTranslator, serializeMessage } from '../i18n/message'
import { englishOf, withEnglishValues } from '../../../test-support/messageText'

import { importSubscriptionText } from './importText'
import { normalizeProfile } from './normalize'
import type { ProviderLoader } from './providers'
import { type SkipReport, skipNotices } from './skipped'

// A stand-in for the native converter that, like the real one, answers only
// the nodes the core runs (WireGuard in sing-box's endpoint form) and fails
// with "native.subscriptionNoNodes" when none is left.
const RUNS: Record<string, string> = {
	ss: 'shadowsocks', trojan: 'trojan', vmess: 'vmess', hysteria2: 'hysteria2', hy2: 'hysteria2', tuic: 'tuic',
	wireguard: 'wireguard',
}

function converted(name: string, type: string, index: number): Record<string, unknown> {
	if (type === 'wireguard') {
		return {
			type, tag: name, address: ['10.0.0.2/32'], private_key: 'k',
			peers: [{ address: '127.0.0.1', port: 51820, public_key: 'p', allowed_ips: ['0.0.0.0/0'] }],
		}
	}
	return { type, tag: name, server: '127.0.0.1', server_port: 2000 + index }
}

async function convertNodes(text: string): Promise<string> {
	let given: Array<{ name: string, type: string }>
	if (text.startsWith('{')) {
		given = (JSON.parse(text) as { proxies: Array<{ name: string, type: string }> }).proxies
	} else {
		given = text.trim().split('\n').map(line => ({ name: line.split('#')[1] ?? line, type: line.split('://')[0] }))
	}
	// AmneziaWG's handshake options need its own server; a dialer is the
	// node's detour.
	const amnezia = (proxy: Record<string, unknown>) => Object.keys(proxy['amnezia-wg-option'] ?? {})
		.some(option => !['jc', 'jmin', 'jmax'].includes(option))
	const outbounds = given.filter(proxy => proxy.type in RUNS && !amnezia(proxy)).map((proxy, i) => {
		const dialer = (proxy as Record<string, unknown>)['dialer-proxy']
		return { ...converted(proxy.name, RUNS[proxy.type], i), ...(typeof dialer === 'string' ? { detour: dialer } : {}) }
	})
	if (outbounds.length === 0) {
		throw new Error('native.subscriptionNoNodes')
	}
	return JSON.stringify({ outbounds })
}

// Serves each provider's text by its URL.
const providers = (texts: Record<string, string> = {}): ProviderLoader => async request => {
	const text = texts[request.url]
	if (text === undefined) {
		throw new Error(`no provider at ${request.url}`)
	}
	return text
}

async function imported(text: string, provided?: Record<string, string>) {
	const onSkipped = vi.fn<(report: SkipReport) => void>()
	const config = JSON.parse(await importSubscriptionText(text, { convertNodes, onSkipped, loadProvider: providers(provided) }))
	return { config, report: onSkipped.mock.calls[0]?.[0], calls: onSkipped.mock.calls.length }
}

async function refusal(text: string, provided?: Record<string, string>): Promise<unknown> {
	return importSubscriptionText(text, { convertNodes, loadProvider: providers(provided) })
		.then(() => undefined, (error: Error) => JSON.parse(error.message))
}

const tags = (list: Array<{ tag: string }> = []) => list.map(item => item.tag)
const english = (notice: Parameters<typeof serializeMessage>[0]) => createTranslator(en).translate(serializeMessage(notice))

describe('what an import leaves out', () => {
	it('keeps the usable share links and names the types it left out', async () => {
		const { config, report } = await imported('ss://a#A\nssr://x\nsnell://y#S\nhy2://b@h#H\nssr://z')
		expect(tags(config.outbounds)).toEqual(['A', 'H', 'direct', 'select'])
		expect(report?.nodes.map(node => node.type)).toEqual(['ssr', 'ssr', 'snell'])
	})

	it('refuses a list of which nothing can run, naming the types', async () => {
		expect(await refusal('ssr://x\nsnell://y\nssr://z')).toEqual({
			key: 'error.subscriptionNoUsableNodes', values: { types: { literal: 'ssr (2), snell (1)' } },
		})
	})

	it('imports a Clash document mixing hysteria2, tuic and one snell node, the snell left out of every group', async () => {
		const { config, report } = await imported([
			'proxies:',
			'  - {name: HY, type: hysteria2, server: h.example, port: 443, password: p}',
			'  - {name: TU, type: tuic, server: t.example, port: 443, uuid: u, password: p}',
			'  - {name: SN, type: snell, server: s.example, port: 443, psk: k, version: 4}',
			'proxy-groups:',
			'  - {name: Auto, type: url-test, proxies: [HY, TU, SN], url: "https://t.example/204", interval: 300}',
			'  - {name: Snell only, type: select, proxies: [SN]}',
			'  - {name: Proxy, type: select, proxies: [Auto, Snell only, HY, SN, DIRECT]}',
			'rules:',
			'  - MATCH,Proxy',
		].join('\n'))
		expect(tags(config.outbounds)).toEqual(['HY', 'TU', 'Auto', 'Proxy', 'direct', 'select'])
		expect(config.outbounds[2].outbounds).toEqual(['HY', 'TU'])
		expect(config.outbounds[3].outbounds).toEqual(['Auto', 'HY', 'direct'])
		expect(report?.nodes).toEqual([{ type: 'snell', name: 'SN' }])
		expect(report?.notes?.emptyGroups).toEqual(['Snell only'])
	})

	it('refuses a Clash document whose proxies are all left out, naming them rather than a group', async () => {
		const text = 'proxies:\n  - {name: A, type: snell}\n  - {name: B, type: mieru}\nproxy-groups:\n  - {name: G, type: select, proxies: [A, B]}'
		expect(await refusal(text)).toEqual({ key: 'error.subscriptionNoUsableNodes', values: { types: { literal: 'snell (1), mieru (1)' } } })
	})

	// A provider's share links are the document's nodes like its own: those
	// the core cannot run are left out and named with the rest, and a group
	// that has nothing else is left out with them.
	describe('of a proxy provider', () => {
		const document = (groups: string[]) => [
			'proxies:',
			'  - {name: A, type: ss}',
			'  - {name: SN, type: snell}',
			'proxy-providers:',
			'  old: {type: http, url: "https://p.example/old.txt"}',
			'  mixed: {type: http, url: "https://p.example/mixed.txt"}',
			'proxy-groups:',
			...groups,
			'rules:',
			'  - MATCH,Proxy',
		].join('\n')
		const lists = { 'https://p.example/old.txt': 'ssr://x#X\nsnell://y#Y', 'https://p.example/mixed.txt': 'ss://p#P\nssr://z#Z' }

		it('leaves out a provider none of whose links can run, and the groups that had nothing else', async () => {
			const { config, report } = await imported(document([
				'  - {name: Old only, type: select, use: [old]}',
				'  - {name: Old and SN, type: url-test, proxies: [SN], use: [old]}',
				'  - {name: Proxy, type: select, proxies: [A, Old only, Old and SN], use: [old, mixed]}',
			]), lists)
			expect(tags(config.outbounds)).toEqual(['A', 'P', 'Proxy', 'direct', 'select'])
			expect(config.outbounds[2].outbounds).toEqual(['A', 'P'])
			expect(report?.nodes.map(node => node.type).sort()).toEqual(['snell', 'snell', 'ssr', 'ssr'])
		})

		it('refuses the document only when nothing usable is left, naming the types', async () => {
			const onlyOld = 'proxy-providers:\n  old: {type: http, url: "https://p.example/old.txt"}\n'
				+ 'proxy-groups:\n  - {name: Proxy, type: select, use: [old]}\nrules:\n  - MATCH,Proxy'
			expect(await refusal(onlyOld, lists)).toEqual({
				key: 'error.subscriptionNoUsableNodes', values: { types: { literal: 'ssr (1), snell (1)' } },
			})
		})
	})

	it('reports nothing when nothing was left out', async () => {
		expect((await imported('ss://a#A')).calls).toBe(0)
	})
})

describe('WireGuard nodes', () => {
	it('are placed among the endpoints, found by groups and listed as nodes', async () => {
		const { config } = await imported([
			'proxies:',
			'  - {name: A, type: ss}',
			'  - {name: WG, type: wireguard}',
			'proxy-groups:',
			'  - {name: Proxy, type: select, proxies: [WG, A]}',
		].join('\n'))
		expect(tags(config.outbounds)).toEqual(['A', 'Proxy', 'direct', 'select'])
		expect(tags(config.endpoints)).toEqual(['WG'])
		expect(config.outbounds[1].outbounds).toEqual(['WG', 'A'])
		const { nodes } = normalizeProfile(JSON.stringify(config))
		expect(nodes.map(node => [node.id, node.protocol, node.host, node.port])).toEqual([
			['A', 'shadowsocks', '127.0.0.1', 2000],
			['WG', 'wireguard', '127.0.0.1', 51820],
		])
	})

	it('with AmneziaWG\'s junk packets only run as WireGuard, said so; those that change the handshake are left out naming AmneziaWG', async () => {
		const { config, report } = await imported([
			'proxies:',
			'  - {name: A, type: ss}',
			'  - {name: Junk, type: wireguard, amnezia-wg-option: {jc: 4, jmin: 40, jmax: 70}}',
			'  - {name: Shaken, type: wireguard, amnezia-wg-option: {jc: 4, s1: 15, h1: 1234}}',
		].join('\n'))
		expect(tags(config.endpoints)).toEqual(['Junk'])
		expect(skipNotices(report!).map(notice => createTranslator(en).translate(serializeMessage(notice)))).toEqual([
			'The core cannot run one node of this subscription (wireguard: AmneziaWG handshake options (s1, s2, h1–h4), which need an AmneziaWG server (1)); it was left out. The other nodes were imported and the original subscription is kept intact.',
			'One AmneziaWG node runs as WireGuard without its junk packets (jc, jmin, jmax), which a WireGuard server does not need: Junk.',
		])
	})

	it('dialled through a node that is left out are left out too, naming their dialer', async () => {
		const { config, report } = await imported([
			'proxies:',
			'  - {name: A, type: ss}',
			'  - {name: Hop, type: snell}',
			'  - {name: Chain, type: wireguard, dialer-proxy: Hop}',
			'  - {name: Kept, type: wireguard, dialer-proxy: A}',
		].join('\n'))
		expect(tags(config.endpoints)).toEqual(['Kept'])
		expect(config.endpoints[0].detour).toBe('A')
		expect(report?.nodes.map(node => [node.type, node.name])).toEqual([['snell', 'Hop'], ['wireguard', 'Chain']])
		expect(englishOf(report!.nodes[1].reason!)).toBe('dialled through Hop, which was left out')
	})

	it('join the default selector of a share-link list', async () => {
		const { config } = await imported('wireguard://k@h:51820#WG\nss://a#A')
		expect(tags(config.endpoints)).toEqual(['WG'])
		expect(config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'select').outbounds).toEqual(['A', 'WG'])
	})
})

describe('node names with control characters', () => {
	it.each([
		['a converter\'s "\\r" at the end', 'HK 01\r', 'HK 01'],
		['a tab inside', 'JP\t02', 'JP 02'],
		['ESC, NUL and DEL', 'US\u001b[0m\u0000 03\u007f', 'US [0m 03'],
	])('are cleaned where the document names them, and said so: %s', async (_, name, clean) => {
		const quoted = JSON.stringify(name)
		const { config, report } = await imported([
			'proxies:',
			`  - {name: ${quoted}, type: ss}`,
			'  - {name: B, type: ss}',
			'proxy-groups:',
			`  - {name: Proxy, type: select, proxies: [${quoted}, B]}`,
			'rules:',
			'  - MATCH,Proxy',
		].join('\n'))
		expect(tags(config.outbounds).slice(0, 3)).toEqual([clean, 'B', 'Proxy'])
		expect(config.outbounds[2].outbounds).toEqual([clean, 'B'])
		expect(skipNotices(report!).map(notice => createTranslator(en).translate(serializeMessage(notice)))).toEqual([
			`One node name held control characters, which were removed: ${clean}.`,
		])
	})
	it('are cleaned in a sing-box document wherever it names them, a cleaned name another node has told apart', async () => {
		const { config, report } = await imported(JSON.stringify({
			dns: { servers: [{ tag: 'remote', type: 'tls', server: '1.1.1.1', detour: 'HK\r' }] },
			outbounds: [
				{ type: 'selector', tag: 'Proxy', outbounds: ['HK\r', 'HK', 'JP\t1'], default: 'HK\r' },
				{ type: 'trojan', tag: 'HK\r', server: '127.0.0.1', server_port: 2001, password: 'p' },
				{ type: 'trojan', tag: 'HK', server: '127.0.0.1', server_port: 2002, password: 'p', detour: 'HK\r' },
				{ type: 'direct', tag: 'direct' },
			],
			endpoints: [{
				type: 'wireguard', tag: 'JP\t1', address: ['10.0.0.2/32'], private_key: 'k',
				peers: [{ address: '127.0.0.1', port: 51820, public_key: 'p', allowed_ips: ['0.0.0.0/0'] }],
			}],
			route: { rules: [{ domain_suffix: ['hk.example'], outbound: 'HK\r' }], final: 'Proxy' },
		}))
		const proxy = config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Proxy')
		expect(proxy.outbounds).toEqual(['HK 2', 'HK', 'JP 1'])
		expect(proxy.default).toBe('HK 2')
		expect(config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'HK').detour).toBe('HK 2')
		expect(tags(config.endpoints)).toEqual(['JP 1'])
		expect(config.route.rules.at(-1).outbound).toBe('HK 2')
		expect(config.dns.servers[0].detour).toBe('HK 2')
		expect(skipNotices(report!).map(notice => createTranslator(en).translate(serializeMessage(notice)))).toEqual([
			'2 node names held control characters, which were removed: HK 2, JP 1.',
		])
	})

	it('are cleaned in a client list, its groups and rules naming them still', async () => {
		const { config, report } = await imported(['[Proxy]', 'HK\u001b01 = trojan, h.example, 443, password=p',
			'B = trojan, b.example, 443, password=p', '[Proxy Group]', 'Proxy = select, HK\u001b01, B', '[Rule]',
			'DOMAIN-SUFFIX,hk.example,HK\u001b01', 'FINAL,Proxy'].join('\n'))
		expect(tags(config.outbounds).slice(0, 3)).toEqual(['HK 01', 'B', 'Proxy'])
		expect(config.outbounds[2].outbounds).toEqual(['HK 01', 'B'])
		expect(JSON.stringify(config.route.rules)).toContain('"outbound":"HK 01"')
		expect(skipNotices(report!).map(notice => createTranslator(en).translate(serializeMessage(notice)))).toEqual([
			'One node name held control characters, which were removed: HK 01.',
		])
	})
})

describe('a client configuration list as users have them', () => {
	it('skips what it cannot carry, naming the lines, and keeps the rest', async () => {
		const { config, report } = await imported([
			'[General]',
			'loglevel = notify',
			'skip-proxy = 127.0.0.1, 192.168.0.0/16, localhost',
			'dns-server = 223.5.5.5',
			'',
			'[Proxy]',
			'HK = trojan, hk.example, 443, password=p, sni=hk.example',
			'Pinned = trojan, pin.example, 443, password=p, skip-cert-verify=true, tls-pubkey-sha256=' + 'ab'.repeat(32),
			'Old = ssr, ssr.example, 443, method=aes-256-cfb, password=p, protocol=origin, obfs=plain',
			'',
			'[Proxy Group]',
			'Proxy = select, HK, Pinned, Old, DIRECT',
			'',
			'[Rule]',
			'FINAL, Proxy',
			'',
			'[MITM]',
			'hostname = *.example.com',
		].join('\n'))
		expect(tags(config.outbounds)).toEqual(['HK', 'Pinned', 'Proxy', 'direct', 'select'])
		expect(config.outbounds[2].outbounds).toEqual(['HK', 'Pinned', 'direct'])
		expect(report!.nodes).toEqual([])
		expect(report!.lines.map(line => ({ ...line, detail: englishOf(line.detail) }))).toEqual([
			{ line: 9, detail: 'unsupported protocol ssr' },
		])
		// The client's own settings are not entries of the list that failed.
		expect(skipNotices(report!).map(notice => createTranslator(en).translate(serializeMessage(notice)))).toEqual([
			'One entry of the list could not be used and was left out: line 9: unsupported protocol ssr. '
			+ 'The rest was imported and the original subscription is kept intact.',
			'3 settings of another client\'s own were left out, as Quenmoor keeps its own: [General] (2), [MITM] (1).',
		])
	})

	it('carries a public-key pin beside "skip-cert-verify", so the pin still holds', async () => {
		const { config } = await imported(`Pinned = trojan, pin.example, 443, password=p, skip-cert-verify=true, tls-pubkey-sha256=${'ab'.repeat(32)}`)
		expect(config.outbounds[0].tls).toEqual({
			enabled: true, insecure: true, certificate_public_key_sha256: [btoa(String.fromCharCode(...Array(32).fill(0xAB)))],
		})
	})
})

// One entry the core has no counterpart for leaves the rest of the
// document standing, told in a notice of its own.
describe('an entry that cannot be carried', () => {
	it('renames a node line whose name an earlier line took, as share-link lists are', async () => {
		const { config, report } = await imported([
			'[Proxy]',
			'trojan1 = snell, 127.0.0.1, 440, psk=k',
			'trojan1 = trojan, 127.0.0.1, 443, password=a',
			'trojan2 = trojan, 127.0.0.1, 444, password=b',
			'trojan2 = trojan, 127.0.0.1, 445, password=c',
			'[Proxy Group]',
			'Proxy = select, trojan1, trojan2',
		].join('\n'))
		expect(tags(config.outbounds)).toEqual(['trojan1', 'trojan2', 'trojan2 2', 'Proxy', 'direct', 'select'])
		expect(config.outbounds[2].server_port).toBe(445)
		// The name is the first node's that came in, for the groups too.
		expect(config.outbounds[3].outbounds).toEqual(['trojan1', 'trojan2'])
		expect(skipNotices(report!).map(withEnglishValues)).toEqual([
			{ key: 'subscriptions.skippedLines', values: { count: 1, lines: { literal: 'line 2: unsupported protocol snell' } } },
			{ key: 'subscriptions.renamedNodes', values: { count: 1, names: { literal: 'line 5: trojan2 → trojan2 2' } } },
		])
	})

	it('renames the later proxies of a Clash document that repeats a name, the groups keeping the first', async () => {
		const { config, report } = await imported([
			'proxies:',
			'  - {name: 🇺🇸 US Reality, type: trojan, server: a.example}',
			'  - {name: 🇺🇸 US Reality, type: trojan, server: b.example}',
			'  - {name: 🇺🇸 US Reality 2, type: ss}',
			'  - {name: 🇺🇸 US Reality, type: ss}',
			'proxy-groups:',
			'  - {name: Proxy, type: select, proxies: [🇺🇸 US Reality, 🇺🇸 US Reality 2]}',
			'  - {name: All, type: url-test, include-all: true}',
		].join('\n'))
		expect(tags(config.outbounds)).toEqual(['🇺🇸 US Reality', '🇺🇸 US Reality 3', '🇺🇸 US Reality 2', '🇺🇸 US Reality 4', 'Proxy', 'All', 'direct', 'select'])
		expect(config.outbounds[4].outbounds).toEqual(['🇺🇸 US Reality', '🇺🇸 US Reality 2'])
		expect(config.outbounds[5].outbounds).toEqual(['🇺🇸 US Reality', '🇺🇸 US Reality 2', '🇺🇸 US Reality 3', '🇺🇸 US Reality 4'])
		expect(skipNotices(report!)).toEqual([{ key: 'subscriptions.renamedNodes', values: { count: 2, names: { literal:
			'🇺🇸 US Reality → 🇺🇸 US Reality 3; 🇺🇸 US Reality → 🇺🇸 US Reality 4' } } }])
	})

	it.each([
		['a free provider repeats a name three times', { 'https://p.example/a': [
			'proxies:', '  - {name: 🇺🇸 US_free, type: ss}', '  - {name: 🇺🇸 US_free, type: ss}', '  - {name: 🇺🇸 US_free, type: ss}',
		].join('\n') }, ['🇺🇸 US_free', '🇺🇸 US_free 2', '🇺🇸 US_free 3'], '🇺🇸 US_free → 🇺🇸 US_free 2; 🇺🇸 US_free → 🇺🇸 US_free 3'],
		['two providers bring the same name, the second twice', {
			'https://p.example/a': 'proxies:\n  - {name: HK, type: ss}',
			'https://p.example/b': 'proxies:\n  - {name: HK, type: ss}\n  - {name: HK, type: trojan}',
		}, ['HK', 'b:HK', 'HK 2'], 'HK → b:HK; HK → HK 2'],
	])('renames the nodes of providers when %s, and says so', async (_, provided, names, told) => {
		const urls = Object.keys(provided)
		const { config, report } = await imported([
			'proxy-providers:',
			...urls.map((url, i) => `  ${'ab'[i]}: {type: http, url: "${url}"}`),
			'proxy-groups:',
			`  - {name: Proxy, type: select, use: [${urls.map((_, i) => 'ab'[i]).join(', ')}]}`,
			'rules:',
			'  - MATCH,Proxy',
		].join('\n'), provided)
		expect(config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Proxy').outbounds).toEqual(names)
		expect(skipNotices(report!)).toEqual([{ key: 'subscriptions.renamedNodes', values: { count: names.length - 1, names: { literal: told } } }])
	})

	// In the shape of the core project's own example configuration.
	const clash = (rules: string[]) => [
		'proxies:',
		'  - {name: ss1, type: ss}',
		'  - {name: ss2, type: ss}',
		'  - {name: vmess1, type: vmess}',
		'proxy-groups:',
		'  - {name: relay, type: relay, proxies: [vmess1, ss1, ss2]}',
		'  - {name: Chain only, type: select, proxies: [relay]}',
		'  - {name: auto, type: url-test, proxies: [ss1, ss2, vmess1], url: "http://www.gstatic.com/generate_204", interval: 300}',
		'  - {name: en1, type: select, interface-name: en1, proxies: [DIRECT]}',
		'  - {name: Proxy, type: select, proxies: [ss1, ss2, vmess1, auto, relay, Chain only, en1]}',
		'rules:',
		...rules.map(rule => `  - ${rule}`),
	].join('\n')

	it('leaves out a group the core has no counterpart for, and the groups that held only such groups', async () => {
		const { config, report } = await imported(clash(['DOMAIN-SUFFIX,google.com,auto', 'MATCH,Proxy']))
		expect(tags(config.outbounds)).toEqual(['ss1', 'ss2', 'vmess1', 'auto', 'Proxy', 'direct', 'select'])
		expect(config.outbounds[4].outbounds).toEqual(['ss1', 'ss2', 'vmess1', 'auto'])
		expect(skipNotices(report!).map(withEnglishValues)).toEqual([{
			key: 'subscriptions.skippedGroups',
			values: { count: 3, groups: { literal: 'relay (type relay); Chain only (no member left); en1 (option interface-name)' } },
		}])
	})

	it.each([
		['MATCH,relay', 'relay', 'type relay'],
		['IP-CIDR,10.0.0.0/8,Chain only,no-resolve', 'Chain only', 'no member left'],
		['AND,((DOMAIN,a.example),(NETWORK,UDP)),en1', 'en1', 'option interface-name'],
	])('refuses the document when a rule routes to a group left out: %s', async (rule, group, reason) => {
		expect(withEnglishValues(await refusal(clash(['DOMAIN-SUFFIX,google.com,auto', rule, 'MATCH,Proxy'])))).toEqual({
			key: 'error.subscriptionRuleToLeftOutGroup',
			values: { rule: { literal: rule }, group: { literal: group }, reason: { literal: reason } },
		})
	})

	// As converters write region groups: one drawing on every node by name,
	// one on a provider; a region the subscription has no node of matches
	// nothing, and the Clash core runs such a group as a pass-through.
	const regions = (rules: string[]) => [
		'proxies:',
		'  - {name: 🇯🇵 东京 01, type: ss}',
		'proxy-providers:',
		'  far: {type: http, url: "https://p.example/far"}',
		'proxy-groups:',
		'  - {name: 🌍 手动选择, type: select, proxies: [🇭🇰 香港节点, 🇯🇵 日本节点, 🇺🇸 美国节点, 🇸🇬 狮城节点, DIRECT]}',
		'  - {name: 🇭🇰 香港节点, type: url-test, include-all: true, filter: "(?i)港|HK|Hong"}',
		'  - {name: 🇯🇵 日本节点, type: url-test, include-all: true, filter: "(?i)日本|东京|JP"}',
		'  - {name: 🇺🇸 美国节点, type: fallback, use: [far], filter: "(?i)美|US"}',
		'  - {name: 🇸🇬 狮城节点, type: select, proxies: [🇭🇰 香港节点, 🇺🇸 美国节点]}',
		'rules:',
		...rules.map(rule => `  - ${rule}`),
	].join('\n')
	const farNodes = 'trojan://p@127.0.0.1:1#🇩🇪 Frankfurt 01\n'

	it('leaves out groups that matched no node, and groups of only those, sending their rules direct', async () => {
		const { config, report } = await imported(regions([
			'DOMAIN-SUFFIX,hk.example,🇭🇰 香港节点', 'DOMAIN-SUFFIX,sg.example,🇸🇬 狮城节点', 'MATCH,🌍 手动选择',
		]), { 'https://p.example/far': farNodes })
		expect(tags(config.outbounds)).toEqual(['🇯🇵 东京 01', '🇩🇪 Frankfurt 01', '🌍 手动选择', '🇯🇵 日本节点', 'direct', 'select'])
		expect(config.outbounds[2].outbounds).toEqual(['🇯🇵 日本节点', 'direct'])
		expect(config.route.rules).toEqual([
			{ domain_suffix: ['hk.example'], outbound: 'direct' },
			{ domain_suffix: ['sg.example'], outbound: 'direct' },
			{ outbound: '🌍 手动选择' },
		])
		expect(skipNotices(report!)).toEqual([{
			key: 'subscriptions.unmatchedGroups', values: { count: 3, groups: { literal: '🇭🇰 香港节点; 🇺🇸 美国节点; 🇸🇬 狮城节点' } },
		}])
	})

	it.each([
		['whose own nodes the core cannot run', (text: string) => text.replace('type: ss}', 'type: ss}\n  - {name: 🇸🇬 狮城 01, type: snell}')
			.replace('proxies: [🇭🇰 香港节点, 🇺🇸 美国节点]}', 'proxies: [🇭🇰 香港节点, 🇸🇬 狮城 01]}'), {}, ['🇸🇬 狮城节点']],
		['drawing on a provider whose nodes the core cannot run, also by YAML', (text: string) => text
			.replace('  far: {type: http, url: "https://p.example/far"}',
				'  far: {type: http, url: "https://p.example/far"}\n  snell: {type: http, url: "https://p.example/snell"}')
			.replace('{name: 🇸🇬 狮城节点, type: select, proxies: [🇭🇰 香港节点, 🇺🇸 美国节点]}', '{name: 🇸🇬 狮城节点, type: url-test, use: [snell]}'),
		{ 'https://p.example/snell': 'proxies:\n  - {name: 🇸🇬 狮城 01, type: snell}\n  - {name: 🇸🇬 狮城 02, type: snell}' }, ['🇸🇬 狮城节点']],
		['drawing on a link list none of whose nodes the core runs', (text: string) => text
			.replace('  far: {type: http, url: "https://p.example/far"}',
				'  far: {type: http, url: "https://p.example/far"}\n  snell: {type: http, url: "https://p.example/snell"}')
			.replace('{name: 🇸🇬 狮城节点, type: select, proxies: [🇭🇰 香港节点, 🇺🇸 美国节点]}', '{name: 🇸🇬 狮城节点, type: url-test, use: [snell]}'),
		// The group that takes in every provider may have lost its nodes with
		// the links, whose names the converter did not answer.
		{ 'https://p.example/snell': 'snell://a@127.0.0.1:1#🇸🇬 狮城 01\nsnell://b@127.0.0.1:2#🇸🇬 狮城 02' }, ['🇭🇰 香港节点', '🇸🇬 狮城节点']],
	])('sends the rules of a group %s direct beside a group that matched nothing, naming both', async (_, shaped, provided, empty) => {
		const text = shaped(regions(['DOMAIN,sg.example,🇸🇬 狮城节点', 'AND,((DOMAIN,hk.example),(NETWORK,UDP)),🇭🇰 香港节点', 'MATCH,🌍 手动选择']))
		const { config, report } = await imported(text, { 'https://p.example/far': farNodes, ...provided })
		expect(tags(config.outbounds)).not.toContain('🇸🇬 狮城节点')
		expect(config.outbounds.find((outbound: { tag: string }) => outbound.tag === '🌍 手动选择').outbounds).toEqual(['🇯🇵 日本节点', 'direct'])
		expect(config.route.rules.slice(0, 2).map((rule: { outbound: string }) => rule.outbound)).toEqual(['direct', 'direct'])
		const unmatched = ['🇭🇰 香港节点', '🇺🇸 美国节点'].filter(group => !empty.includes(group))
		expect(skipNotices(report!)).toEqual(expect.arrayContaining([
			{ key: 'subscriptions.unmatchedGroups', values: { count: unmatched.length, groups: { literal: unmatched.join('; ') } } },
			{ key: 'subscriptions.emptyGroups', values: { count: empty.length, groups: { literal: empty.join('; ') } } },
		]))
	})

	it('drops rule options that only tune DNS, leaves out a network-chosen group and reads the built-in LAN set', async () => {
		const { config, report } = await imported([
			'[Proxy]',
			'HK = trojan, 127.0.0.1, 443, password=a',
			'[Proxy Group]',
			'Proxy = select, HK, WiFi, DIRECT',
			'WiFi = ssid, default = Proxy, cellular = DIRECT, "Home" = DIRECT',
			'[Rule]',
			'DOMAIN-SUFFIX,google.com,Proxy,force-remote-dns',
			'RULE-SET,LAN,DIRECT',
			'IP-CIDR,1.1.1.1/32,Proxy,no-resolve,force-remote-dns',
			'FINAL,Proxy,dns-failed',
		].join('\n'))
		expect(tags(config.outbounds)).toEqual(['HK', 'Proxy', 'direct', 'select'])
		expect(config.outbounds[1].outbounds).toEqual(['HK', 'direct'])
		expect(config.route.rules).toEqual([
			{ domain_suffix: ['google.com'], outbound: 'Proxy' },
			{ action: 'resolve', inbound: ['quenmoor-clash-resolve'] },
			{ ip_is_private: true, outbound: 'direct' },
			{ ip_cidr: ['1.1.1.1/32'], outbound: 'Proxy' },
			{ outbound: 'Proxy' },
		])
		expect(skipNotices(report!).map(withEnglishValues)).toEqual([
			{ key: 'subscriptions.droppedOptions', values: { count: 3, lines: { literal:
				'line 7: rule option force-remote-dns; line 9: rule option force-remote-dns; line 10: rule option dns-failed' } } },
			{ key: 'subscriptions.skippedGroups', values: { count: 1, groups: { literal: 'WiFi (type ssid)' } } },
		])
		expect(await refusal('HK = trojan, 127.0.0.1, 443, password=a\n[Proxy Group]\nWiFi = ssid, default = HK\n[Rule]\nDOMAIN,home.example,WiFi'))
			.toMatchObject({ key: 'error.subscriptionRuleToLeftOutGroup', values: { rule: { literal: 'DOMAIN,home.example,WiFi' } } })
	})

	it('tells the lines it left out apart from the lines it kept without an option, in English', async () => {
		const { report } = await imported([
			'[Proxy]',
			'HK = trojan, 127.0.0.1, 443, password=a, ecn=true',
			'KR = snell, 127.0.0.1, 6333, psk=k',
			'[Rule]',
			'DOMAIN-SUFFIX,google.com,HK,force-remote-dns,extended-matching',
			'FINAL,HK',
		].join('\n'))
		expect(skipNotices(report!).map(notice => createTranslator(en).translate(serializeMessage(notice)))).toEqual([
			'One entry of the list could not be used and was left out: line 3: unsupported protocol snell. '
			+ 'The rest was imported and the original subscription is kept intact.',
			'2 lines of the list give options the core has no counterpart for; their nodes, groups and rules were kept without them: '
			+ 'line 2: node option ecn; line 5: rule option force-remote-dns, extended-matching.',
		])
	})

	it('leaves out a DNS rule that sets options beside a response-code server, naming it', async () => {
		const { config, report } = await imported(JSON.stringify({
			outbounds: [{ type: 'trojan', tag: 'T', server: '127.0.0.1', server_port: 443, password: 'p' }],
			dns: {
				servers: [{ tag: 'google', address: 'tls://8.8.8.8' }, { tag: 'block', address: 'rcode://success' }],
				rules: [
					{ rule_set: 'geosite-category-ads-all', server: 'block', action: 'route-options', disable_cache: true },
					{ domain_suffix: ['.ads.example'], server: 'block' },
				],
			},
		}))
		expect(config.dns.rules).toEqual([{ domain_suffix: ['.ads.example'], action: 'predefined', rcode: 'NOERROR' }])
		expect(skipNotices(report!)).toEqual([{
			key: 'subscriptions.skippedDnsRules',
			values: { count: 1, rules: { literal:
				'{"rule_set":"geosite-category-ads-all","server":"block","action":"route-options","disable_cache":true}' } },
		}])
	})

	it('names a DNS rule for one outbound, which the core has no matcher for; one for every outbound goes as before', async () => {
		const { config, report } = await imported(JSON.stringify({
			outbounds: [{ type: 'trojan', tag: 'PROXY', server: '127.0.0.1', server_port: 443, password: 'p' }],
			dns: {
				servers: [{ tag: 'dns_proxy', address: 'tls://8.8.8.8', detour: 'PROXY' }, { tag: 'local', address: '223.5.5.5', detour: 'direct' }],
				rules: [{ outbound: 'any', server: 'local' }, { outbound: ['any'], server: 'local' }, { outbound: 'PROXY', server: 'dns_proxy' },
					{ domain_suffix: ['.cn'], server: 'local' }],
			},
		}))
		expect(config.dns.rules).toEqual([{ domain_suffix: ['.cn'], server: 'local' }])
		expect(skipNotices(report!)).toEqual([{
			key: 'subscriptions.skippedDnsRules', values: { count: 1, rules: { literal: '{"outbound":"PROXY","server":"dns_proxy"}' } },
		}])
		expect((await imported(JSON.stringify({
			outbounds: [{ type: 'trojan', tag: 'T', server: '127.0.0.1', server_port: 443, password: 'p' }],
			dns: { servers: [{ tag: 'local', type: 'local' }], rules: [{ outbound: 'any', server: 'local' }] },
		}))).calls).toBe(0)
	})

	it('names the YAML documents after the first, which are not read', async () => {
		const first = 'proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-256-gcm, password: p}\n'
		const { config, report } = await imported(`${first}---\nproxies:\n  - {name: B, type: ss}\n---\n# only a comment\n---\nrules: []\n`)
		expect(tags(config.outbounds)).toEqual(['A', 'direct', 'select'])
		expect(skipNotices(report!)).toEqual([{ key: 'subscriptions.laterYamlDocuments', values: { count: 2 } }])
		// A marker before the document and an empty one after it leave
		// nothing unread.
		expect((await imported(`---\n${first}---\n`)).calls).toBe(0)
	})

	it('names the YAML documents after the first of a proxy provider and a rule provider, which are not read', async () => {
		const { config, report } = await imported([
			'proxy-providers:',
			'  airport: {type: http, url: "https://p.example/nodes"}',
			'rule-providers:',
			'  ads: {type: http, behavior: domain, url: "https://p.example/ads"}',
			'proxy-groups:',
			'  - {name: Proxy, type: select, use: [airport]}',
			'rules:',
			'  - RULE-SET,ads,REJECT',
			'  - MATCH,Proxy',
		].join('\n'), {
			'https://p.example/nodes': 'proxies:\n  - {name: A, type: ss}\n---\nproxies:\n  - {name: B, type: ss}\n',
			'https://p.example/ads': 'payload:\n  - ads.example\n---\npayload:\n  - more.example\n---\npayload: []\n',
		})
		expect(config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Proxy').outbounds).toEqual(['A'])
		expect(skipNotices(report!)).toEqual([
			{ key: 'subscriptions.providerLaterYamlDocuments', values: { kind: { key: 'subscriptions.proxyProvider' }, name: { literal: 'airport' }, count: 1 } },
			{ key: 'subscriptions.providerLaterYamlDocuments', values: { kind: { key: 'subscriptions.ruleProvider' }, name: { literal: 'ads' }, count: 2 } },
		])
	})

	it('says which nodes run without REALITY\'s post-quantum check, of those the import keeps', async () => {
		const link = (name: string, pqv: boolean) => `vless://1b0c3f0e-6a35-4d0c-9a1e-3c1b8f1d2e01@${name}.example:443?encryption=none`
			+ `&security=reality&sni=www.example.com&fp=chrome&pbk=tho56DEQxqU0LTK3UwBozL7ssbliCnvEGhJ2A7O5iUg${pqv ? '&pqv=Gqh1yH2M_UcoZmD3' : ''}#${name}`
		// The converter answers each link at its place, as it does.
		const convertAtPlace = async (given: string) => JSON.stringify({ outbounds: given.split('\n').map(line => {
			const name = line.split('#')[1]
			return { type: 'vless', tag: name, server: `${name}.example`, server_port: 443, uuid: '1b0c3f0e-6a35-4d0c-9a1e-3c1b8f1d2e01' }
		}) })
		const notices = async (links: string[], refused: string[]) => {
			const onSkipped = vi.fn<(report: SkipReport) => void>()
			await importSubscriptionText(links.join('\n'), {
				convertNodes: convertAtPlace, onSkipped,
				checkNodes: async () => refused.map(tag => ({ tag, type: 'vless', reason: 'uuid: not a UUID' })),
			})
			return onSkipped.mock.calls.length === 0 ? [] : skipNotices(onSkipped.mock.calls[0][0]).map(withEnglishValues)
		}
		expect(await notices([link('A', true), link('B', true), link('C', false)], ['B'])).toEqual([
			{ key: 'subscriptions.skippedNodes', values: { count: 1, types: { literal: 'vless (1: uuid: not a UUID)' } } },
			{ key: 'subscriptions.droppedPqv', values: { count: 1, names: { literal: 'A' } } },
		])
		// A node left out runs nowhere: nothing to say of its check.
		expect(await notices([link('A', true), link('C', false)], ['A'])).toEqual([
			{ key: 'subscriptions.skippedNodes', values: { count: 1, types: { literal: 'vless (1: uuid: not a UUID)' } } },
		])
		expect(await notices([link('A', false), link('C', false)], [])).toEqual([])
	})
})

describe('a template profile whose providers cannot all be used', () => {
	const own = ['proxies:', '  - {name: 直连, type: direct}', '  - {name: A, type: ss}', '  - {name: B, type: trojan}']
	const document = (provider: string, extra: string[] = []) => [
		...own,
		'proxy-providers:',
		`  Airport1: {type: http, url: "https://p.example/air", ${provider}}`,
		'proxy-groups:',
		'  - {name: Direct group, type: select, proxies: [DIRECT, 直连]}',
		...extra,
		'  - {name: Proxy, type: select, proxies: [A, B], use: [Airport1]}',
		'  - {name: Airport only, type: url-test, use: [Airport1]}',
		'rules:',
		'  - MATCH,Proxy',
	].join('\n')
	const airport = { 'https://p.example/air': 'ss://p#P1\nss://q#P2' }
	const notices = (report: SkipReport | undefined) => report === undefined ? [] : skipNotices(report).map(english)

	it.each([
		['DIRECT', 'proxy: DIRECT'],
		['a proxy of type direct', 'proxy: 直连'],
		['a group of direct members', 'proxy: Direct group'],
	])('fetches a provider named to go through %s directly, and says nothing of it', async (_, provider) => {
		const { config, report } = await imported(document(provider), airport)
		const proxy = config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Proxy')
		expect(proxy.outbounds).toEqual(['A', 'B', 'P1', 'P2'])
		expect(notices(report).join(' ')).not.toContain('Airport1')
		// The document's own direct proxy is the direct connection, not a node left out.
		expect(config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Direct group').outbounds).toEqual(['direct'])
		expect(report?.nodes ?? []).toEqual([])
	})

	it('fetches a provider named to go through a node directly, and says so', async () => {
		const { config, report } = await imported(document('proxy: A'), airport)
		expect(tags(config.outbounds)).toContain('P1')
		expect(notices(report)).toContain('One provider names a node to be downloaded through; the client downloads providers itself, '
			+ 'directly, and so it did: Airport1 (not through A).')
	})

	it.each([
		['a placeholder address', 'proxy: 直连', '机场订阅链接', 'its address "机场订阅链接" is not an http or https URL'],
		['a node to go through that the direct download does not reach', 'proxy: A', 'https://p.example/gone',
			'it is to be downloaded through A, and downloaded directly it did not answer'],
	])('leaves out a provider with %s, names it, and imports the document\'s own nodes', async (_, provider, url, reason) => {
		const { config, report } = await imported(document(provider).replace('https://p.example/air', url), airport)
		expect(tags(config.outbounds)).toEqual(['A', 'B', 'Direct group', 'Proxy', 'direct', 'select'])
		const proxy = config.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Proxy')
		expect(proxy.outbounds).toEqual(['A', 'B'])
		const told = notices(report)
		expect(told).toContain('One proxy provider was left out; the groups that drew on it hold the subscription\'s other nodes, '
			+ `and a group left with none is left out too: Airport1 (${reason}).`)
		expect(told.join(' ')).toContain('Airport only')
	})

	it('leaves out only a group whose name filter is not understood, naming the pattern', async () => {
		const { config, report } = await imported(document('proxy: DIRECT', [
			'  - {name: Spaced, type: select, include-all-proxies: true, filter: "(?x) A | B"}',
		]), airport)
		expect(tags(config.outbounds)).not.toContain('Spaced')
		expect(tags(config.outbounds)).toContain('Airport only')
		expect(notices(report).join(' ')).toContain('Spaced (name filter not understood: (?x) A | B)')
	})
})

describe('a rule provider with lines the core cannot carry', () => {
	it('leaves out those lines, as Clash cores skip them, and names the provider and how many', async () => {
		const list = ['DOMAIN-SUFFIX,ads.example', 'URL-REGEX,^https?://[^/]+/ad/', 'DOMAIN,track.example', 'URL-REGEX,^https?://x\\.example/pixel'].join('\n')
		const { config, report } = await imported([
			'proxies:',
			'  - {name: A, type: ss}',
			'rule-providers:',
			'  Advertising: {type: http, behavior: classical, format: text, url: "https://r.example/ads.list"}',
			'rules:',
			'  - RULE-SET,Advertising,REJECT',
			'  - MATCH,A',
		].join('\n'), { 'https://r.example/ads.list': list })
		expect(JSON.stringify(config.route.rules)).toContain('ads.example')
		expect(JSON.stringify(config.route.rules)).toContain('track.example')
		expect(skipNotices(report!).map(english)).toContain('The rule provider "Advertising" holds 2 lines of a kind the core has no '
			+ 'counterpart for (such as URL-REGEX); Clash skips such lines, and so they were left out.')
	})
})
