import { describe, expect, it } from 'vitest'

import en from '@/i18n/lang/en.json'
import { createTranslator, isLiteral, type KeyWithValues, type MessageValue } from '../i18n/message'
import { skippedLinesText } from '../subscription/skipped'
import { isClientIni, normalizeClientRule, parseClientIni } from './parse'

const { translate } = createTranslator(en)
const shown = (value: MessageValue) => isLiteral(value) ? value.literal : translate(value as KeyWithValues | string)

// The detail of a refusal, as English reads it.
function detailOf(run: () => unknown): string {
	try {
		run()
	} catch (error) {
		const message = (error as Error).message
		return message.startsWith('{') ? shown(JSON.parse(message).values.detail) : message
	}
	throw new Error('no refusal')
}

// What the list leaves out of `text` when a usable node line follows it;
// the usable node is kept.
function leftOut(text: string): string {
	const result = parseClientIni(`${text}\n[Proxy]\nKept = trojan, k.example, 443, password=p`)!
	expect(result.outbounds.map(outbound => outbound.tag)).toEqual(['Kept'])
	return shown(skippedLinesText(result.skipped))
}

function only(text: string): Record<string, unknown> {
	const result = parseClientIni(text)
	expect(result?.outbounds).toHaveLength(1)
	return result!.outbounds[0]
}

describe('client configuration lists', () => {
	it.each([
		['[Proxy]\nA = ss, 1.2.3.4, 1, password=x', true],
		['  [server_local]', true],
		['A = trojan, h, 443, password=x', true],
		['vmess=h:443, method=auto', true],
		['# [proxy]\nfoo', false],
		['proxies:\n  - name: a', false],
		['ss://YWVzOng@h:1#a', false],
	])('recognises %j: %s', (text, expected) => {
		expect(isClientIni(text)).toBe(expected)
	})

	it('reads a name-first and a server-first line into the same outbound', () => {
		const nameFirst = only('[Proxy]\nProxy-A = ss, 1.2.3.4, 8388, encrypt-method=aes-128-gcm, password=x')
		const serverFirst = only('[server_local]\nshadowsocks=1.2.3.4:8388, method=aes-128-gcm, password=x, tag=Proxy-A')
		expect(nameFirst).toEqual({
			type: 'shadowsocks', tag: 'Proxy-A', server: '1.2.3.4', server_port: 8388, method: 'aes-128-gcm', password: 'x',
		})
		expect(serverFirst).toEqual(nameFirst)
	})

	it('keeps commas inside quotes and trailing Base64 "=" as positional text', () => {
		expect(only('A = trojan, h, 443, "pa,ss"').password).toBe('pa,ss')
		expect(only('A = trojan, h, 443, c2VjcmV0==').password).toBe('c2VjcmV0==')
		expect(leftOut('A = trojan, h, 443, "open')).toBe('line 1: a quote or bracket that is never closed')
	})

	it('reads credentials and options per protocol', () => {
		expect(only('V = vmess, h, 443, username=u, vmess-aead=false, tls=true')).toMatchObject({
			uuid: 'u', security: 'auto', alter_id: 64, tls: { enabled: true, insecure: false },
		})
		// The core knows VMess's ChaCha20 cipher only by its own name.
		expect(only('V = vmess, h, 443, username=u, method=chacha20-ietf-poly1305').security).toBe('chacha20-poly1305')
		expect(only('V = vmess, h, 443, username=u, method=chacha20-poly1305').security).toBe('chacha20-poly1305')
		expect(only('H = hysteria2, h, 443, password=p, obfs=salamander, obfs-password=o, download-bandwidth=100')).toMatchObject({
			obfs: { type: 'salamander', password: 'o' }, down_mbps: 100, tls: { enabled: true },
		})
		expect(only('T = tuic, h, 443, uuid=u, password=p, congestion-controller=bbr')).toMatchObject({
			uuid: 'u', password: 'p', congestion_control: 'bbr',
		})
		expect(only('S = socks5-tls, h, 443, udp-relay=false')).toMatchObject({ type: 'socks-tls', network: 'tcp', version: '5' })
	})

	it('reads the TLS matrix', () => {
		expect(only('A = trojan, h, 443, password=p, tls13=true, sni=x').tls).toEqual({
			enabled: true, insecure: false, server_name: 'x', min_version: '1.3',
		})
		expect(only('[server_local]\ntrojan=h:443, password=p, tls13=true, tag=A').tls).toEqual({ enabled: true, insecure: false })
		expect(only('A = trojan, h, 443, password=p, tls-alpn=02683208687474702f312e31').tls).toMatchObject({ alpn: ['h2', 'http/1.1'] })
		const key = 'a'.repeat(43)
		expect(only(`A = vless, h, 443, uuid=u, tls=true, public-key=${key}=, short-id=ab12`).tls).toMatchObject({
			reality: { enabled: true, public_key: key, short_id: 'ab12' }, utls: { enabled: true, fingerprint: 'chrome' },
		})
		expect(leftOut('A = vmess, h, 443, username=u, tls13=true')).toBe('line 1: TLS options without TLS')
		expect(leftOut('A = trojan, h, 443, password=p, alpn=h2, tls-alpn=0268')).toBe('line 1: duplicate ALPN')
	})

	it('turns Shadowsocks obfuscation into plugins', () => {
		expect(only('A = ss, h, 1, method=m, password=p, obfs=http, obfs-host=b.com')).toMatchObject({
			plugin: 'obfs-local', plugin_opts: 'obfs=http;obfs-host=b.com;obfs-uri=/',
		})
		expect(only('A = ss, h, 1, method=m, password=p, obfs=wss, path=/w')).toMatchObject({
			plugin: 'v2ray-plugin', plugin_opts: 'mode=websocket;host=h;path=/w;tls',
		})
	})

	it('reads groups, rules and remote resources', () => {
		const result = parseClientIni([
			'[server_remote]',
			'https://p.example/nodes, tag=Remote',
			'https://p.example/off, enabled=false',
			'[Proxy]',
			'A = trojan, h, 443, password=p',
			'[policy]',
			'static=G, direct, reject, A',
			'url-latency-benchmark=U, server-tag-regex=^A, check-interval=300',
			'[Rule]',
			'host-suffix, example.com, direct',
			'RULE-SET, https://p.example/list, G, no-resolve',
			'final, G',
			'[General]',
			'loglevel = notify',
		].join('\n'))!
		expect(result.source['proxy-providers']).toEqual({
			'quenmoor-nodes-1': { type: 'http', url: 'https://p.example/nodes', interval: 86400 },
		})
		expect(result.source['proxy-groups']).toEqual([
			{ name: 'G', type: 'select', proxies: ['DIRECT', 'REJECT', 'A'] },
			{ 'name': 'U', 'type': 'url-test', 'proxies': [], 'include-all-proxies': true, 'filter': '^A', 'use': ['quenmoor-nodes-1'], 'interval': 300 },
		])
		expect(result.source.rules).toEqual(['DOMAIN-SUFFIX,example.com,DIRECT', 'RULE-SET,quenmoor-rules-1,G,no-resolve', 'MATCH,G'])
		expect(result.source['rule-providers']).toEqual({
			'quenmoor-rules-1': { type: 'http', url: 'https://p.example/list', interval: 86400, behavior: 'classical', format: 'text' },
		})
	})

	it.each([
		['A = trojan, h, 1, password=p, password=q', 'line 1: duplicate password'],
		['[Proxy]\nA = foo, h, 1', 'line 2: unsupported protocol foo'],
		['[Proxy]\nR = ssr, h, 1, method=aes-256-cfb, password=p, protocol=origin, obfs=plain', 'line 2: unsupported protocol ssr'],
		['[server_local]\nshadowsocks=h:1, method=chacha20-ietf, password=p, ssr-protocol=auth_chain_b, obfs=tls1.2_ticket_auth, tag=R', 'line 2: unsupported protocol ssr'],
		['A = trojan, h, 70000, password=p', 'line 1: port: a value that cannot be read'],
		['A = trojan, h, 1, p, extra', 'line 1: extra positional arguments'],
		['[Proxy]\nDirect = direct', 'line 2: direct is a policy the client has of its own, not a server'],
		['A = ss, h, 1, encrypt-method=aes-128-gcm, password=p, shadow-tls-password=s', 'line 1: unsupported option shadow-tls-password'],
		['Old = custom, h, 443, aes-256-cfb, p, https://m.example/SSEncrypt.module, ota=true', 'line 1: one-time authentication, an old form of Shadowsocks the core cannot run'],
		['Old = custom, h, 443, aes-256-cfb, p, not-a-module', 'line 1: extra positional arguments'],
		['[Proxy Group]\nG = select, DIRECT, hidden=true\n[Proxy]', 'line 2: group option hidden'],
	])('leaves out %j, naming it %j, and keeps the rest', (text, named) => {
		expect(leftOut(text)).toBe(named)
	})

	it.each([
		['Old = custom, 1.2.3.4, 8388, aes-256-cfb, x, https://m.example/SSEncrypt.module'],
		['Old = custom, 1.2.3.4, 8388, aes-256-cfb, x, https://m.example/SSEncrypt.module, ota=false'],
		['Old = custom, 1.2.3.4, 8388, aes-256-cfb, x'],
	])('reads the older Shadowsocks form %j as a Shadowsocks node', text => {
		expect(only(`[Proxy]\n${text}`)).toEqual({
			type: 'shadowsocks', tag: 'Old', server: '1.2.3.4', server_port: 8388, method: 'aes-256-cfb', password: 'x',
		})
	})

	it('names the sections of the client\'s own settings apart from the lines, by section and count', () => {
		const result = parseClientIni([
			'[General]', 'loglevel = notify', 'skip-proxy = 127.0.0.1, localhost', 'dns-server = 8.8.8.8',
			'[Proxy]', 'A = snell, h, 1, psk=k', 'Kept = trojan, k.example, 443, password=p',
			'[MITM]', 'hostname = *.example.com', 'enable = true', '[Script]', 'x = y',
		].join('\n'))!
		expect(result.settings).toEqual([{ section: 'General', count: 2 }, { section: 'MITM', count: 2 }, { section: 'Script', count: 1 }])
		expect(shown(skippedLinesText(result.skipped))).toBe('line 6: unsupported protocol snell')
	})

	it.each([
		['[General]\nskip-proxy = localhost\n[Proxy Group]\nG = select, DIRECT, interval=soon\n[Proxy]\nA = trojan, h, 1, password=p', 'line 4: group option interval'],
	])('refuses %j with %j', (text, detail) => {
		expect(detailOf(() => parseClientIni(text))).toBe(detail)
	})

	it('refuses a list whose node lines are all left out, naming them', () => {
		const error = (() => {
			try {
				parseClientIni('[General]\nskip-proxy = localhost\n[Proxy]\nA = snell, h, 1, psk=k\nB = trojan, h, 0, password=p')
			} catch (caught) {
				return JSON.parse((caught as Error).message)
			}
		})()
		expect(error.key).toBe('error.subscriptionNoUsableNodes')
		expect(shown(error.values.types)).toBe('line 4: unsupported protocol snell; line 5: no server address and port')
	})

	it('names the nodes it leaves out, so that groups can leave them out too', () => {
		const result = parseClientIni(['[Proxy]', 'S = snell, h, 1, psk=k', '[server_local]', 'ssr=h:1, tag=R2',
			'trojan=h:443, password=p, tag=T'].join('\n'))!
		expect(result.skippedNames).toEqual(['S', 'R2'])
		expect(result.outbounds.map(outbound => outbound.tag)).toEqual(['T'])
	})

	it.each([
		['DOMAIN-SUFFIX,github.com,G,enhanced-mode', 'DOMAIN-SUFFIX,github.com,G', 'enhanced-mode'],
		['IP-CIDR,1.1.1.0/24,G,no-resolve,extended-matching', 'IP-CIDR,1.1.1.0/24,G,no-resolve', 'extended-matching'],
		['DOMAIN,a.example,REJECT,pre-matching,notification', 'DOMAIN,a.example,REJECT', 'pre-matching, notification'],
		['AND,((DOMAIN,a.example),(DEST-PORT,443)),G,extended-matching', 'AND,((DOMAIN,a.example),(DEST-PORT,443)),G', 'extended-matching'],
		['host-suffix, example.com, G, force-remote-dns', 'DOMAIN-SUFFIX,example.com,G', 'force-remote-dns'],
		['FINAL,G,dns-failed', 'MATCH,G', 'dns-failed'],
	])('keeps %j without the options after its policy that the core has no counterpart for', (rule, kept, dropped) => {
		const result = parseClientIni(`[Proxy]\nG = trojan, h, 443, password=p\n[Rule]\n${rule}`)!
		expect(result.source.rules).toEqual([kept])
		expect(shown(skippedLinesText(result.skipped))).toBe(`line 4: rule option ${dropped}`)
	})

	const PRIVATE = 'sDEZLACT3zgNCS0CyClgcBC2eYROqYrwLT4wdtAJj3s='
	const PUBLIC = 'fWO8XS9/nwUQcqnkfBpKeqIqbzclQ6EKP20Pgvzwclg='
	const WIREGUARD = {
		'name': 'WG', 'type': 'wireguard', 'server': '162.159.192.1', 'port': 2408, 'udp': true, 'ip': '172.16.0.2', 'ipv6': 'fd01::2',
		'private-key': PRIVATE, 'mtu': 1280, 'public-key': PUBLIC, 'allowed-ips': ['0.0.0.0/0', '::/0'], 'reserved': [1, 2, 3],
		'persistent-keepalive': 25,
	}

	it.each([
		['on one line, its peers in brackets', [
			`WG = wireguard, interface-ip=172.16.0.2, interface-ipv6=fd01::2, private-key=${PRIVATE}, mtu=1280, dns=1.1.1.1, dnsv6=2606:4700:4700::1111, keepalive=25, `
			+ `peers=[{public-key=${PUBLIC}, allowed-ips="0.0.0.0/0,::/0", endpoint=162.159.192.1:2408, reserved=[1,2,3]}]`,
		], 'line 2: node option dns, dnsv6'],
		['naming a section of its own', [
			'WG = wireguard, section-name=Warp, test-url=http://www.gstatic.com/generate_204',
			'[WireGuard Warp]',
			`private-key = ${PRIVATE}`,
			'self-ip = 172.16.0.2',
			'self-ip-v6 = fd01::2',
			'dns-server = 1.1.1.1, 2606:4700:4700::1111',
			'mtu = 1280',
			`peer = (public-key = ${PUBLIC}, allowed-ips = "0.0.0.0/0, ::/0", endpoint = 162.159.192.1:2408, keepalive = 25, client-id = 1/2/3)`,
		], 'line 7: node option dns-server'],
	])('reads a WireGuard line written %s as a Clash wireguard proxy for the converter', (_, lines, notice) => {
		const result = parseClientIni(['[Proxy]', ...lines, '[Proxy Group]', 'G = select, WG'].join('\n'))!
		expect(result.outbounds).toEqual([])
		expect(result.wireguard).toEqual([WIREGUARD])
		expect(result.source.proxies).toEqual([WIREGUARD])
		expect(shown(skippedLinesText(result.skipped))).toBe(notice)
	})

	it.each([
		['WG = wireguard, section-name=Home', 'line 1: section-name: no section [WireGuard Home]'],
		[`WG = wireguard, private-key=${PRIVATE}, peers=[{public-key=${PUBLIC}, endpoint=a:1}, {public-key=${PUBLIC}, endpoint=b:1}]`, 'line 1: several peers'],
		[`WG = wireguard, private-key=${PRIVATE}, peers=[{public-key=${PUBLIC}, endpoint=a}]`, 'line 1: peer endpoint: a value that cannot be read'],
		[`WG = wireguard, private-key=${PRIVATE}, amnezia=1, peers=[{public-key=${PUBLIC}, endpoint=a:1}]`, 'line 1: unsupported option amnezia'],
		['HY = hysteria2, h, 443, password=p, tfo=maybe', 'line 1: tfo=maybe: not true or false'],
		[`HY = hysteria2, h, 443, password=p, server-cert-fingerprint-sha256=${'ab'.repeat(32)}`,
			'line 1: server-cert-fingerprint-sha256: a certificate pin the core cannot check'],
	])('leaves out %j, naming it %j', (text, named) => {
		expect(leftOut(text)).toBe(named)
	})

	it('reads a hysteria2 line\'s port hopping, its salamander password and 1 for true, naming the options without a counterpart', () => {
		const result = parseClientIni('[Proxy]\nHysteria2 = Hysteria2, h.example, 443, password=p, sni=h.example, tfo=1, udp-relay=1, ecn=true, '
			+ 'port-hopping="20000-20100;443", port-hopping-interval=30, salamander-password=s, download-bandwidth=100')!
		expect(result.outbounds).toEqual([{
			type: 'hysteria2', tag: 'Hysteria2', server: 'h.example', server_port: 443, password: 'p', down_mbps: 100, tcp_fast_open: true,
			server_ports: ['20000:20100', '443:443'], hop_interval: '30s', obfs: { type: 'salamander', password: 's' },
			tls: { enabled: true, insecure: false, server_name: 'h.example' },
		}])
		expect(shown(skippedLinesText(result.skipped))).toBe('line 2: node option ecn')
	})

	it.each([
		['a WireGuard line as Loon writes it, blocking QUIC', `WG = wireguard,interface-ip=172.16.0.2,private-key="${PRIVATE}",mtu=1280,dns=1.1.1.1,`
			+ `peers=[{public-key="${PUBLIC}",allowed-ips="0.0.0.0/0,::/0",endpoint=127.0.0.1:2408}],block-quic=true`, 'dns, block-quic'],
		['a WireGuard line preferring an address family and testing UDP', `WG = wireguard, private-key=${PRIVATE}, ip-version=v4-only, test-udp=apple.com@1.1.1.1, `
			+ `peers=[{public-key=${PUBLIC}, endpoint=127.0.0.1:2408}]`, 'ip-version, test-udp'],
		['a TUIC line with ECN and a bandwidth hint', 'T = tuic-v5, 127.0.0.1, 443, uuid=u, password=p, alpn=h3, ecn=true, download-bandwidth=100', 'ecn, download-bandwidth'],
		['a hysteria2 line as Surge writes it', 'HY = hysteria2, 127.0.0.1, 443, password=p, block-quic=on, ip-version=dual, no-error-alert=true', 'block-quic, ip-version, no-error-alert'],
		['a trojan line with its own packet marks and fall-back', 'TR = trojan, 127.0.0.1, 443, password=p, tos=0x10, allow-other-interface=true, hybrid=true, benchmark-url=http://t.example',
			'tos, allow-other-interface, hybrid, benchmark-url'],
		['a trojan line with a mistyped option', 'TR = trojan, 127.0.0.1, 443, password=p, keeyalive=45', 'keeyalive'],
		['a trojan line with a full-width comma between two options', 'TR = trojan, 127.0.0.1, 443, password=p, tfo=true，keeyalive=45', 'keeyalive'],
	])('keeps %s, naming the options without a counterpart', (_, line, dropped) => {
		const result = parseClientIni(`[Proxy]\n${line}`)!
		expect(result.outbounds.length + result.wireguard.length).toBe(1)
		expect(shown(skippedLinesText(result.skipped))).toBe(`line 2: node option ${dropped}`)
	})

	it.each([
		['AND,((PROTOCOL,UDP),(DEST-PORT,443)),REJECT-NO-DROP', 'AND,((NETWORK,UDP),(DEST-PORT,443)),REJECT'],
		['AND,((DOMAIN-SUFFIX,quic.example),(protocol,udp)),REJECT', 'AND,((DOMAIN-SUFFIX,quic.example),(NETWORK,UDP)),REJECT'],
		['PROTOCOL,TCP,Proxy', 'NETWORK,TCP,Proxy'],
		['DOMAIN-SUFFIX,ads.example,REJECT-TINYGIF', 'DOMAIN-SUFFIX,ads.example,REJECT'],
		// A sniffed protocol is no network: the rule stays as written, and
		// the conversion names it.
		['PROTOCOL,HTTPS,Proxy', 'PROTOCOL,HTTPS,Proxy'],
		['DOMAIN,a.example,Reject-Group', 'DOMAIN,a.example,Reject-Group'],
	])('reads the network and rejections of %s as the core matches them', (rule, read) => {
		expect(normalizeClientRule(rule)).toBe(read)
	})

	it('normalises rule keywords and policies', () => {
		expect(normalizeClientRule('host-suffix, a.com, direct')).toBe('DOMAIN-SUFFIX,a.com,DIRECT')
		expect(normalizeClientRule('ip-cidr, 1.0.0.0/8, reject, no-resolve')).toBe('IP-CIDR,1.0.0.0/8,REJECT,no-resolve')
		expect(normalizeClientRule('final, Proxy')).toBe('MATCH,Proxy')
	})
})

describe('a client profile of settings and rules only', () => {
	it.each([
		['[General]\nloglevel = notify\ndns-server = 8.8.8.8\n[Rule]\nDOMAIN-SUFFIX,a.example,DIRECT\nFINAL,DIRECT'],
		['[server_remote]\nhttps://p.example/n, enabled=false'],
	])('%j is refused saying the file holds no server', text => {
		expect(() => parseClientIni(text)).toThrow('error.clientListNoServer')
	})
})
