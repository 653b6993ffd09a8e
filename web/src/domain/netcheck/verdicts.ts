import { keyWithValues, type Message } from '../i18n/message'
import { isPublicIp, normalizeIp } from './address'

// The network check's answer turned into the four result tiles and the
// three privacy verdicts (DNS, IPv6, WebRTC). Pure: the page runs the check
// and the probe, these rules say what the answers mean.

export type Tone = 'ok' | 'warn' | 'bad' | 'idle'
export type RepairState = 'ok' | 'problem' | 'off' | 'unknown'

export interface Verdict {
	text: Message
	tone: Tone
}

export interface NetworkCheckAnswer {
	localOk: boolean
	proxy: string
	dnsOk: boolean
	exitIp: string | null
	directIp: string | null
	ipv6Ip: string | null
	proxyIpv6Ip: string | null
	connected: boolean
	mode: string
	tunIpv6: boolean
	repair?: {
		connection?: RepairState | null
		systemProxy?: RepairState | null
		systemProxyError?: string | null
	} | null
}

// What the WebRTC probe saw: public addresses, only local ones, or why it
// ended without any.
export type WebrtcOutcome =
	| { kind: 'public', ips: string[] }
	| { kind: 'lan' | 'none' | 'timeout' | 'off' }

export interface Tiles {
	local: Verdict
	proxy: Verdict
	dns: Verdict
	exit: Verdict
}

export const PENDING: Verdict = { text: 'check.pending', tone: 'idle' }
export const NOT_RUN: Verdict = { text: 'check.notRun', tone: 'idle' }

export function tiles(answer: NetworkCheckAnswer): Tiles {
	const exitIp = answer.exitIp ?? ''
	return {
		local: answer.localOk ? { text: 'check.localOk', tone: 'ok' } : { text: 'check.localFail', tone: 'bad' },
		proxy: answer.proxy === 'ok'
			? { text: 'check.proxyOk', tone: 'ok' }
			: answer.proxy === 'fail' ? { text: 'check.proxyFail', tone: 'bad' } : { text: 'check.proxyOff', tone: 'idle' },
		dns: answer.dnsOk ? { text: 'check.dnsOk', tone: 'ok' } : { text: 'check.dnsFail', tone: 'bad' },
		// An address is no message key, so it is shown as written.
		exit: exitIp !== '' ? { text: exitIp, tone: 'ok' } : { text: 'check.exitFail', tone: 'bad' },
	}
}

export function dnsLeakVerdict(answer: NetworkCheckAnswer): Verdict {
	if (!answer.connected) {
		return { text: 'check.dnsLeakNeedConnection', tone: 'idle' }
	}
	return answer.mode === 'tun' ? { text: 'check.dnsLeakTun', tone: 'warn' } : { text: 'check.dnsLeakSystem', tone: 'warn' }
}

// The answer carries no IPv6-reachability flag of its own: an empty direct
// IPv6 trace means none was reachable. When nothing public is seen, TUN mode
// with its IPv6 off says why ("IPv6 is off"), and a disconnected device
// with no IPv6 at all says so, rather than the vaguer "no IPv6 exit".
export function ipv6LeakVerdict(answer: NetworkCheckAnswer): Verdict {
	if (isPublicIp(answer.ipv6Ip)) {
		if (!answer.connected) {
			return { text: 'check.ipv6Present', tone: 'idle' }
		}
		const through = answer.proxy === 'ok' && isPublicIp(answer.proxyIpv6Ip)
			&& normalizeIp(answer.ipv6Ip) === normalizeIp(answer.proxyIpv6Ip)
		return through ? { text: 'check.ipv6Through', tone: 'ok' } : { text: 'check.ipv6Bypass', tone: 'warn' }
	}
	if (isPublicIp(answer.proxyIpv6Ip)) {
		return { text: 'check.ipv6ViaProxy', tone: 'idle' }
	}
	if (answer.connected && answer.mode === 'tun' && !answer.tunIpv6) {
		return { text: 'check.ipv6Closed', tone: 'idle' }
	}
	if (!answer.connected) {
		return { text: 'check.ipv6LocalNone', tone: 'idle' }
	}
	return { text: 'check.ipv6NoExit', tone: 'idle' }
}

function publicForms(texts: Array<string | null | undefined>): string[] {
	return texts.filter(text => isPublicIp(text)).map(text => normalizeIp(text))
}

export function webrtcVerdict(outcome: WebrtcOutcome, answer: NetworkCheckAnswer | null): Verdict {
	if (outcome.kind === 'off') {
		return { text: 'check.webrtcOff', tone: 'idle' }
	}
	if (outcome.kind !== 'public' || outcome.ips.length === 0) {
		if (outcome.kind === 'lan') {
			return { text: 'check.webrtcLan', tone: 'idle' }
		}
		return outcome.kind === 'timeout' ? { text: 'check.webrtcTimeout', tone: 'idle' } : { text: 'check.webrtcNone', tone: 'idle' }
	}
	const seen = outcome.ips.map(ip => normalizeIp(ip)).filter(ip => ip !== '')
	if (answer === null || !answer.connected || answer.proxy !== 'ok' || normalizeIp(answer.exitIp) === '') {
		return { text: keyWithValues('check.webrtcUnverified', { ip: { literal: seen.join(', ') } }), tone: 'warn' }
	}
	const proxyExits = new Set(publicForms([answer.exitIp, answer.proxyIpv6Ip]))
	const others = seen.filter(ip => !proxyExits.has(ip))
	if (others.length === 0) {
		return { text: 'check.webrtcMatches', tone: 'ok' }
	}
	if (answer.mode !== 'tun') {
		const direct = new Set([answer.directIp, answer.ipv6Ip].map(ip => normalizeIp(ip)).filter(ip => ip !== ''))
		const leaked = others.find(ip => direct.has(ip))
		if (leaked !== undefined) {
			return { text: keyWithValues('check.webrtcPublic', { ip: { literal: leaked } }), tone: 'bad' }
		}
	}
	return { text: keyWithValues('check.webrtcDifferent', { ip: { literal: others.join(', ') } }), tone: 'warn' }
}
