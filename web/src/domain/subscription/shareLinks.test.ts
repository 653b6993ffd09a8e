import { describe, expect, it } from 'vitest'

import { isDialHost, readShareLink } from './shareLinks'

const UUID = '1b0c3f0e-6a35-4d0c-9a1e-3c1b8f1d2e01'
const REALITY = 'security=reality&sni=www.example.com&fp=chrome&pbk=tho56DEQxqU0LTK3UwBozL7ssbliCnvEGhJ2A7O5iUg&sid=6ba85179'
const vmess = (fields: Record<string, unknown>) => `vmess://${btoa(JSON.stringify({
	v: '2', ps: 'VM', add: 'vm.example', port: '443', id: UUID, aid: '0', net: 'ws', tls: 'tls', ...fields,
}))}`

// The links free lists publish, each with what the converter does with it:
// the cause it leaves the link out for, as the link shows it, or none.
describe('a share link read for why the converter leaves it out', () => {
	it.each([
		['a REALITY link the core runs', `vless://${UUID}@203.0.113.7:443?encryption=none&flow=xtls-rprx-vision&${REALITY}&type=tcp#DE`,
			{ type: 'vless', server: '203.0.113.7', port: 443 }],
		['an XHTTP transport', `vless://${UUID}@v.example:443?encryption=none&security=tls&sni=v.example&type=xhttp&path=%2Fxh&mode=auto#CA`,
			{ cause: 'subscriptions.causeTransport', transport: 'xhttp' }],
		['an mKCP transport in a VMess link', vmess({ net: 'kcp', type: 'wechat-video' }),
			{ cause: 'subscriptions.causeTransport', transport: 'kcp' }],
		['VLESS encryption', `vless://${UUID}@v.example:443?encryption=mlkem768x25519plus.native.0rtt.8TpLo_Ar3Qxg&security=none&type=tcp#E`,
			{ cause: 'subscriptions.causeVlessEncryption' }],
		['ECH looked up by a query', `vless://${UUID}@v.example:443?encryption=none&security=tls&sni=v.example&ech=cloudflare-ech.com+https://1.1.1.1/dns-query&type=ws#Q`,
			{ cause: 'subscriptions.causeEchQuery' }],
		['ECH from DNS, which the core looks up itself', `trojan://p@t.example:443?security=tls&ech=1#T`, {}],
		['an ECH configuration given', 'trojan://p@t.example:443?security=tls&ech=AED%2BDQA8toPIH07VEy1SIImyOmTacoPWlDQr26QGaRa%2BjjUIbWSwqk8NUpsYA3gmck%2FcW%2BO%2FAFFvEPa%2FkLq%2FM0db#T', {}],
		['a certificate pin (pcs)', 'trojan://p@t.example:443?security=tls&sni=t.example&pcs=7c74701781a57d383baa96c5ff659cc9ce0e81b75e5c13bd92361d79b35a79f5#P',
			{ cause: 'subscriptions.causeCertificatePin' }],
		['a certificate pin (pinSHA256)', 'hysteria2://secret@h.example:9443/?sni=h.example&pinSHA256=7c747017#H',
			{ cause: 'subscriptions.causeCertificatePin' }],
		['TUIC version 4', 'tuic://token-only@q.example:10444?alpn=h3#T4', { cause: 'subscriptions.causeTuicVersion4' }],
		['a shadowsocks plugin the core lacks', 'ss://YWVzLTI1Ni1nY206cA@s.example:8388/?plugin=kcptun%3Bmode%3Dfast#K',
			{ cause: 'subscriptions.causePlugin', plugin: 'kcptun' }],
		['a hysteria2 link without its port, which is 443', 'hy2://secret@h.example/?sni=h.example#H', { server: 'h.example', port: 443 }],
		['port hopping: the node is at the first port', 'hysteria2://s@h.example:8443,20000-20100/?sni=h.example#H', { port: 8443 }],
		['an IPv6 server in brackets', `vless://${UUID}@[2001:db8::1]:443?encryption=none#6`, { server: '2001:db8::1', port: 443 }],
		// Collectors give VLESS and VMess links the "ss" scheme: read as what
		// their bodies are, as the converter does.
		['a VLESS link under the ss scheme', `ss://${UUID}@v.example:443?encryption=none&type=tcp#V`, { type: 'vless', server: 'v.example', port: 443 }],
		['a VMess link under the ss scheme', `ss://${vmess({ net: 'tcp', tls: '' }).slice(8)}`, { type: 'vmess', server: 'vm.example', port: 443 }],
	])('%s', (_, link, expected) => {
		const reading = readShareLink(link)!
		const { cause, transport, plugin, ...place } = expected as Record<string, unknown>
		expect(reading.cause?.key).toBe(cause)
		expect(reading.malformed).toBeUndefined()
		expect(reading).toMatchObject(place)
		if (transport !== undefined || plugin !== undefined) {
			expect(reading.cause?.values).toEqual(transport === undefined ? { plugin: { literal: plugin } } : { transport: { literal: transport } })
		}
	})

	it.each([
		['port 0', `vless://${UUID}@v.example:0?encryption=none#Z`, 'causeBadPort'],
		['no port', `trojan://p@t.example?security=tls#N`, 'causeBadPort'],
		['no user ID, the server looking like "@…"', 'vless://@203.0.113.7:443?encryption=none&security=tls#A', 'causeNoCredential'],
		['a channel name for a server', vmess({ add: '@V2rayFreeChannel' }), 'causeBadServer'],
		['a template\'s server', `vless://${UUID}@IP%2FYOURDOMAINSERVER:443?encryption=none#T`, 'causeBadServer'],
		['a VMess body that is no JSON', 'vmess://bm90IGpzb24', 'causeUnreadable'],
		['a legacy shadowsocks body that is no method:password@host:port', `ss://${btoa('aes-256-gcm:p')}#L`, 'causeUnreadable'],
		['a shadowsocks link without its password', `ss://${btoa('aes-256-gcm:')}@s.example:8388#P`, 'causeNoCredential'],
		['a WireGuard link without a port', 'wireguard://k@w.example/?publickey=p#W', 'causeBadPort'],
		['a credential that decodes to bytes, not a method', `ss://${btoa(String.fromCharCode(0xd1, 0xaf, 0x78, 0xff) + ':pw').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')}@s.example:8388#G`,
			'causeNotShadowsocks'],
	])('names a link malformed for %s', (_, link, cause) => {
		const reading = readShareLink(link)!
		expect(reading.malformed).toBe(true)
		expect(reading.cause?.key).toBe(`subscriptions.${cause}`)
	})

	it('notes REALITY\'s post-quantum check, which the converter drops', () => {
		expect(readShareLink(`vless://${UUID}@v.example:443?encryption=none&${REALITY}&pqv=Gqh1yH2M_UcoZmD3F9w#PQ`)?.pqv).toBe(true)
		expect(readShareLink(`vless://${UUID}@v.example:443?encryption=none&${REALITY}#R`)?.pqv).toBeUndefined()
	})

	it('reads web addresses and notes as no links, and other schemes by name', () => {
		expect(readShareLink('https://t.me/freenodes')).toBeUndefined()
		expect(readShareLink('Join us for more nodes!')).toBeUndefined()
		expect(readShareLink('ssr://MTI3LjAuMC4xOjgzODk')).toEqual({ type: 'ssr' })
		expect(readShareLink('SS://YWVzLTI1Ni1nY206cA@s.example:8388#S')?.type).toBe('shadowsocks')
	})
})

describe('a server the import takes for one', () => {
	it.each([
		['v.example', true], ['v.example.', true], ['203.0.113.7', true], ['2001:db8::1', true], ['::ffff:203.0.113.7', true],
		['香港.example', true], ['_acme.node-1.example', true],
		['IP/YOURDOMAINSERVER', false], ['@V2rayFreeChannel', false], ['v.example:443', false], ['a..example', false],
		['', false], ['.', false], ['with space.example', false], [`${'a'.repeat(64)}.example`, false], ['300.1.1.1.', true],
	])('%s: %s', (host, expected) => {
		expect(isDialHost(host)).toBe(expected)
	})
})
