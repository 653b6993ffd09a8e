import { describe, expect, it } from 'vitest'

import { dnsLeakVerdict, ipv6LeakVerdict, type NetworkCheckAnswer, tiles, webrtcVerdict, type WebrtcOutcome } from './verdicts'

function answer(patch: Partial<NetworkCheckAnswer> = {}): NetworkCheckAnswer {
	return {
		localOk: true, proxy: 'ok', dnsOk: true, exitIp: '8.8.4.4', directIp: '1.1.1.1', ipv6Ip: '', proxyIpv6Ip: '',
		connected: true, mode: 'system', tunIpv6: false, ...patch,
	}
}

const text = (verdict: { text: unknown, tone: string }) => [
	typeof verdict.text === 'string' ? verdict.text : JSON.stringify(verdict.text), verdict.tone,
]

describe('tiles', () => {
	it.each([
		[{}, ['check.localOk', 'ok'], ['check.proxyOk', 'ok'], ['check.dnsOk', 'ok'], ['8.8.4.4', 'ok']],
		[{ localOk: false, proxy: 'fail', dnsOk: false, exitIp: '' },
			['check.localFail', 'bad'], ['check.proxyFail', 'bad'], ['check.dnsFail', 'bad'], ['check.exitFail', 'bad']],
		[{ proxy: 'off', connected: false, exitIp: null }, ['check.localOk', 'ok'], ['check.proxyOff', 'idle'],
			['check.dnsOk', 'ok'], ['check.exitFail', 'bad']],
		[{ proxy: 'something else' }, ['check.localOk', 'ok'], ['check.proxyOff', 'idle'], ['check.dnsOk', 'ok'], ['8.8.4.4', 'ok']],
	])('%j', (patch, local, proxy, dns, exit) => {
		const shown = tiles(answer(patch))
		expect([text(shown.local), text(shown.proxy), text(shown.dns), text(shown.exit)]).toEqual([local, proxy, dns, exit])
	})
})

describe('DNS leak verdict', () => {
	it.each([
		[{ connected: true, mode: 'tun' }, 'check.dnsLeakTun', 'warn'],
		[{ connected: true, mode: 'system' }, 'check.dnsLeakSystem', 'warn'],
		[{ connected: true, mode: 'manual' }, 'check.dnsLeakSystem', 'warn'],
		[{ connected: false, mode: 'tun' }, 'check.dnsLeakNeedConnection', 'idle'],
	])('%j', (patch, key, tone) => {
		expect(text(dnsLeakVerdict(answer(patch)))).toEqual([key, tone])
	})
})

describe('IPv6 leak verdict', () => {
	it.each([
		['public IPv6, same through the proxy', { ipv6Ip: '2606:4700::1', proxyIpv6Ip: '[2606:4700:0::1]' }, 'check.ipv6Through', 'ok'],
		['public IPv6, other proxy IPv6', { ipv6Ip: '2606:4700::1', proxyIpv6Ip: '2a01:4f8::2' }, 'check.ipv6Bypass', 'warn'],
		['public IPv6, proxy failed', { ipv6Ip: '2606:4700::1', proxyIpv6Ip: '2606:4700::1', proxy: 'fail' }, 'check.ipv6Bypass', 'warn'],
		['public IPv6, no proxy IPv6', { ipv6Ip: '2606:4700::1' }, 'check.ipv6Bypass', 'warn'],
		['public IPv6, documentation proxy IPv6', { ipv6Ip: '2001:db8::1', proxyIpv6Ip: '2001:db8::1' }, 'check.ipv6NoExit', 'idle'],
		['public IPv6 while disconnected', { ipv6Ip: '2606:4700::1', connected: false, proxy: 'off' }, 'check.ipv6Present', 'idle'],
		['only the proxy has IPv6', { proxyIpv6Ip: '2606:4700::1' }, 'check.ipv6ViaProxy', 'idle'],
		['only the proxy has IPv6, TUN with IPv6 off', { proxyIpv6Ip: '2606:4700::1', mode: 'tun' }, 'check.ipv6ViaProxy', 'idle'],
		['no IPv6, connected', {}, 'check.ipv6NoExit', 'idle'],
		['no IPv6, TUN with IPv6 off', { mode: 'tun', tunIpv6: false }, 'check.ipv6Closed', 'idle'],
		['no IPv6, TUN with IPv6 on', { mode: 'tun', tunIpv6: true }, 'check.ipv6NoExit', 'idle'],
		['public IPv6 around TUN with IPv6 off', { mode: 'tun', ipv6Ip: '2606:4700::1' }, 'check.ipv6Bypass', 'warn'],
		['no IPv6, not connected', { connected: false, proxy: 'off' }, 'check.ipv6LocalNone', 'idle'],
		['link-local IPv6 only, not connected', { connected: false, proxy: 'off', ipv6Ip: 'fe80::1' }, 'check.ipv6LocalNone', 'idle'],
	])('%s', (_, patch, key, tone) => {
		expect(text(ipv6LeakVerdict(answer(patch)))).toEqual([key, tone])
	})
})

describe('WebRTC leak verdict', () => {
	const publicOf = (...ips: string[]): WebrtcOutcome => ({ kind: 'public', ips })
	it.each([
		['off', { kind: 'off' }, answer(), 'check.webrtcOff', 'idle'],
		['lan', { kind: 'lan' }, answer(), 'check.webrtcLan', 'idle'],
		['timeout', { kind: 'timeout' }, answer(), 'check.webrtcTimeout', 'idle'],
		['none', { kind: 'none' }, answer(), 'check.webrtcNone', 'idle'],
		['public without a check answer', publicOf('9.9.9.9'), null, '{"key":"check.webrtcUnverified","values":{"ip":{"literal":"9.9.9.9"}}}', 'warn'],
		['public while disconnected', publicOf('9.9.9.9', '2606:4700::1'), answer({ connected: false, proxy: 'off' }),
			'{"key":"check.webrtcUnverified","values":{"ip":{"literal":"9.9.9.9, [2606:4700::1]"}}}', 'warn'],
		['public, proxy failed', publicOf('9.9.9.9'), answer({ proxy: 'fail' }),
			'{"key":"check.webrtcUnverified","values":{"ip":{"literal":"9.9.9.9"}}}', 'warn'],
		['public, no exit', publicOf('9.9.9.9'), answer({ exitIp: 'nope' }),
			'{"key":"check.webrtcUnverified","values":{"ip":{"literal":"9.9.9.9"}}}', 'warn'],
		['matches the proxy exit', publicOf('8.8.4.4'), answer(), 'check.webrtcMatches', 'ok'],
		['matches the proxy exit in TUN', publicOf('8.8.4.4'), answer({ mode: 'tun', directIp: '' }), 'check.webrtcMatches', 'ok'],
		['matches the proxy IPv6 exit', publicOf('8.8.4.4', '2606:4700::1'), answer({ proxyIpv6Ip: '2606:4700:0::1' }), 'check.webrtcMatches', 'ok'],
		['the direct address', publicOf('8.8.4.4', '1.1.1.1'), answer(),
			'{"key":"check.webrtcPublic","values":{"ip":{"literal":"1.1.1.1"}}}', 'bad'],
		['the direct IPv6 address', publicOf('2606:4700::1'), answer({ ipv6Ip: '2606:4700::1' }),
			'{"key":"check.webrtcPublic","values":{"ip":{"literal":"[2606:4700::1]"}}}', 'bad'],
		['the direct address in TUN', publicOf('1.1.1.1'), answer({ mode: 'tun' }),
			'{"key":"check.webrtcDifferent","values":{"ip":{"literal":"1.1.1.1"}}}', 'warn'],
		['another address', publicOf('9.9.9.9', '8.8.4.4', '7.7.7.7'), answer(),
			'{"key":"check.webrtcDifferent","values":{"ip":{"literal":"9.9.9.9, 7.7.7.7"}}}', 'warn'],
	] as const)('%s', (_, outcome, checked, key, tone) => {
		expect(text(webrtcVerdict(outcome as WebrtcOutcome, checked))).toEqual([key, tone])
	})
})
