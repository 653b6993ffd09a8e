import { describe, expect, it, vi } from 'vitest'

import en from '@/i18n/lang/en.json'
import { lineKey } from '../clientIni/fields'
import { createTranslator, isLiteral, type KeyWithValues, type MessageValue } from '../i18n/message'
import {
	asLinkFault, countingConverter, emptySkipReport, noUsableNodes, readLinkList, type SkippedNode, skipNotices, skippedLinks,
	skippedProxy, skippedTypesMessage, skippedTypesText,
} from './skipped'
import { faultReason } from './nodeFaults'

const { translate } = createTranslator(en)
const shown = (value: MessageValue) => isLiteral(value) ? value.literal : translate(value as KeyWithValues)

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
		expect(skippedProxy({ name: 'W', type: 'vless', server: 'w.example', port: 443, network: 'ws' })).toEqual({ type: 'vless', name: 'W' })
		expect(skippedProxy('not a mapping')).toEqual({ type: 'unknown' })
	})

	// A converter's Clash output of the same free list: its proxies are left
	// out for the causes its links are, and named the same way.
	it.each([
		[{ type: 'vless', network: 'xhttp' }, 'causeTransport', false],
		[{ type: 'vmess', network: 'kcp' }, 'causeTransport', false],
		[{ type: 'vless', encryption: 'mlkem768x25519plus.native.0rtt.8TpLo_Ar3Qxg' }, 'causeVlessEncryption', false],
		[{ type: 'trojan', 'ech-opts': { enable: true, 'query-server-name': 'cloudflare-ech.com' } }, 'causeEchQuery', false],
		[{ type: 'trojan', port: 0 }, 'causeBadPort', true],
		[{ type: 'ss', server: '' }, 'causeBadServer', true],
		[{ type: 'vless', encryption: 'none', network: 'grpc' }, undefined, false],
	])('names a Clash proxy with %o by its cause', (proxy, cause, broken) => {
		const node = skippedProxy({ name: 'P', server: 'p.example', port: 443, ...proxy })
		expect([node.type, node.cause?.key.replace('subscriptions.', ''), node.malformed ?? false]).toEqual([proxy.type, cause, broken])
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
		const found = skippedProxy({ name: 'P', server: 'p.example', port: 443, ...proxy }).reason
		expect(found === undefined ? undefined : shown(found)).toBe(reason)
	})

	it('names each reason beside its type and count', () => {
		const reason = faultReason('fingerprint: expected a string')
		expect(shown(skippedTypesText([
			{ type: 'vmess', reason }, { type: 'ssr' }, { type: 'vmess', reason }, { type: 'vmess' },
		]))).toBe('vmess (2: fingerprint: expected a string), ssr (1), vmess (1)')
	})
})

describe('the counting converter', () => {
	it('records what a share-link list lost and passes the answer on', async () => {
		const report = emptySkipReport()
		const convert = countingConverter(async () => answer('trojan'), report)
		expect(await convert('trojan://a@h\nssr://x\nssr://y')).toBe(answer('trojan'))
		expect(shown(skippedTypesText(report.nodes))).toBe('ssr (2)')
	})

	it('takes "nothing converted" as an empty answer when links were given, so that they can be named', async () => {
		const report = emptySkipReport()
		const convert = countingConverter(async () => {
			throw new Error('native.subscriptionNoNodes')
		}, report)
		expect(JSON.parse(await convert('ssr://x\nsnell://y'))).toEqual({ outbounds: [] })
		expect(shown(skippedTypesText(report.nodes))).toBe('ssr (1), snell (1)')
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
		const lines = [
			{ line: 3, detail: lineKey('lineUnsupportedProtocol', { protocol: 'snell' }) },
			{ line: 9, last: 12, detail: lineKey('lineSection', { section: 'mitm' }) },
		]
		expect(skipNotices({ nodes: [], lines }).map(notice => translate(notice))).toEqual(['2 entries of the list could not be used and were left out: '
			+ 'line 3: unsupported protocol snell; lines 9-12: section [mitm]. The rest was imported and the original subscription is kept intact.'])
		expect(skipNotices(emptySkipReport())).toEqual([])
	})
})

// A free list as scrapers publish it: nodes the core runs beside links the
// converter leaves out for a transport, a VLESS encryption, ECH looked up
// by a query or a certificate pin, and malformed ones; with the answer the
// converter gives for it (its outbounds at the links' servers and ports).
const UUID = '1b0c3f0e-6a35-4d0c-9a1e-3c1b8f1d2e01'
const PBK = 'tho56DEQxqU0LTK3UwBozL7ssbliCnvEGhJ2A7O5iUg'
const FREE_LIST = [
	`vless://${UUID}@de.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=${PBK}&sid=6ba8&type=tcp&pqv=Gqh1yH2M_UcoZmD3#DE PQ`,
	...[1, 2, 3].map(n => `vless://${UUID}@xh${n}.example:443?encryption=none&security=tls&type=xhttp&path=%2F#XH-${n}`),
	`vless://${UUID}@enc.example:443?encryption=mlkem768x25519plus.native.0rtt.8TpLo_Ar3Qxg&type=tcp#ENC`,
	// The node the converter runs and the one it leaves out share a server.
	`vless://${UUID}@shared.example:443?encryption=none&security=tls&sni=shared.example&ech=cloudflare-ech.com+https://1.1.1.1/dns-query&type=ws#ECH`,
	`vless://${UUID}@shared.example:443?encryption=none&security=tls&sni=shared.example&type=ws#WS`,
	'trojan://p@pin.example:443?security=tls&pcs=7c74701781a57d38#PIN',
	'trojan://p@ok.example:443?security=tls#OK',
	`vless://${UUID}@zero.example:0?encryption=none#ZERO`,
	'https://t.me/freenodes',
	'ssr://MTI3LjAuMC4xOjgzODk',
].join('\n')
const FREE_LIST_ANSWER = [
	{ type: 'vless', tag: 'DE PQ', server: 'de.example', server_port: 443 },
	{ type: 'vless', tag: 'WS', server: 'shared.example', server_port: 443 },
	{ type: 'trojan', tag: 'OK', server: 'ok.example', server_port: 443 },
]

const causeOf = (node: SkippedNode) => [node.type, node.cause?.key.replace('subscriptions.', ''), node.malformed ?? false]

describe('the links of a list, found in the converter\'s answer', () => {
	it('finds each node at its link and names why each other link was left out', () => {
		const { skipped, kept } = readLinkList(FREE_LIST, FREE_LIST_ANSWER)
		expect(kept.map(({ tag, reading }) => [tag, reading.pqv ?? false])).toEqual([['DE PQ', true], ['WS', false], ['OK', false]])
		expect(skipped.map(causeOf)).toEqual([
			...Array.from({ length: 3 }, () => ['vless', 'causeTransport', false]),
			['vless', 'causeVlessEncryption', false], ['vless', 'causeEchQuery', false], ['vless', 'causeBadPort', true],
			['trojan', 'causeCertificatePin', false], ['ssr', undefined, false],
		])
	})

	it('names the causes first when the answer does not add up to the links', () => {
		// A converter that answers at other places than the links say.
		const elsewhere = FREE_LIST_ANSWER.map(outbound => ({ ...outbound, server: '127.0.0.1' }))
		expect(readLinkList(FREE_LIST, elsewhere).skipped.map(causeOf).slice(0, 6)).toEqual([
			...Array.from({ length: 3 }, () => ['vless', 'causeTransport', false]),
			['vless', 'causeVlessEncryption', false], ['vless', 'causeEchQuery', false], ['vless', 'causeBadPort', true],
		])
		// One that runs xhttp: only the others of its type are named.
		const xhttp = [...FREE_LIST_ANSWER, ...[1, 2, 3].map(n => ({ type: 'vless', tag: `XH-${n}`, server: `xh${n}.example`, server_port: 443 }))]
		expect(readLinkList(FREE_LIST, xhttp).skipped.filter(node => node.type === 'vless').map(causeOf)).toEqual([
			['vless', 'causeVlessEncryption', false], ['vless', 'causeEchQuery', false], ['vless', 'causeBadPort', true],
		])
	})

	it('notes the nodes that run without their post-quantum check and those whose link is malformed', async () => {
		const report = emptySkipReport()
		const answer = [...FREE_LIST_ANSWER, { type: 'vless', tag: 'CH', server: '@V2rayFree', server_port: 443 }]
		const convert = countingConverter(async () => JSON.stringify({ outbounds: answer }), report)
		await convert(`${FREE_LIST}\nvless://${UUID}@%40V2rayFree:443?encryption=none#CH`)
		expect(report.notes?.pqv).toEqual(['DE PQ'])
		// The core's look refuses the channel's node: it is malformed, not a
		// node the core cannot run.
		const refused = asLinkFault(report, { type: 'vless', name: 'CH', reason: faultReason('server: not a host name or address') })
		expect(causeOf(refused)).toEqual(['vless', 'causeBadServer', true])
		const other = { type: 'vless', name: 'WS', reason: faultReason('x') }
		expect(asLinkFault(report, other)).toEqual(other)
	})
})

describe('the nodes left out, by type and cause', () => {
	const cause = (name: string): KeyWithValues => ({ key: `subscriptions.${name}`, values: {} })
	const transport = (name: string): KeyWithValues => ({ key: 'subscriptions.causeTransport', values: { transport: { literal: name } } })

	it('groups the causes of a type, in order of first appearance', () => {
		const nodes: SkippedNode[] = [
			...Array.from({ length: 15 }, () => ({ type: 'vless', cause: transport('xhttp') })),
			{ type: 'ssr' },
			...Array.from({ length: 4 }, () => ({ type: 'vless', cause: cause('causeVlessEncryption') })),
			...Array.from({ length: 7 }, () => ({ type: 'vless', cause: cause('causeEchQuery') })),
			{ type: 'trojan', cause: cause('causeCertificatePin') },
			{ type: 'vless', reason: faultReason('flow: unknown value "xtls-rprx-vision-udp443"') },
		]
		expect(shown(skippedTypesMessage(nodes))).toBe('vless: xhttp transport (15), VLESS encryption (4), ECH by query (7); ssr (1); '
			+ 'trojan: certificate pin (1); vless (1: flow: unknown value "xtls-rprx-vision-udp443")')
	})

	it('keeps the text it had where no cause is known', () => {
		expect(skippedTypesMessage([{ type: 'ssr' }, { type: 'vmess' }, { type: 'ssr' }])).toEqual({ literal: 'ssr (2), vmess (1)' })
		expect(shown(skippedTypesMessage([{ type: 'ssr' }, { type: 'vmess', reason: faultReason('uuid: not a UUID') }, { type: 'ssr' }])))
			.toBe('ssr (2), vmess (1: uuid: not a UUID)')
	})

	it('tells malformed entries apart from nodes the core cannot run, also when nothing is left', () => {
		const report = {
			nodes: [{ type: 'vless', cause: transport('xhttp') }, { type: 'trojan', malformed: true, cause: cause('causeBadPort') },
				{ type: 'trojan', malformed: true, cause: cause('causeNoCredential') }],
			lines: [],
		}
		expect(skipNotices(report).map(notice => translate(notice))).toEqual([
			'The core cannot run one node of this subscription (vless: xhttp transport (1)); it was left out. '
			+ 'The other nodes were imported and the original subscription is kept intact.',
			'2 entries of this subscription are malformed and were left out (trojan: no port from 1 to 65535 (1), no user ID or password (1)). '
			+ 'The other nodes were imported and the original subscription is kept intact.',
		])
		expect(translate(JSON.parse(noUsableNodes(report).message))).toBe('The subscription has no node the core can run. '
			+ 'Left out: vless: xhttp transport (1); malformed: trojan: no port from 1 to 65535 (1), no user ID or password (1)')
	})

	it('says which nodes run without the post-quantum check they asked for', () => {
		const notices = skipNotices({ nodes: [], lines: [], notes: { renamed: [], groups: [], dnsRules: [], unmatchedGroups: [], pqv: ['DE PQ', 'NL PQ'] } })
		expect(notices.map(notice => translate(notice))).toEqual(['2 nodes of this subscription ask for REALITY\'s post-quantum check (pqv), '
			+ 'which the core does not have; they run without it: DE PQ, NL PQ.'])
	})
})
