import { normalizeIp, isPublicIp } from './address'
import type { WebrtcOutcome } from './verdicts'

// The WebRTC probe: a peer connection with one STUN server gathers its ICE
// candidates; the addresses they carry are what a web page could learn.
// The peer connection is handed in, so tests give a scripted one and a web
// view without WebRTC gives none.

export const WEBRTC_TIMEOUT_MS = 4000

type Ending = 'none' | 'timeout' | 'off'

// The address of one candidate line, or '' (not a candidate, too short, an
// mDNS ".local" name, or no address).
export function candidateAddress(line: string): string {
	const fields = line.replace(/^a=/, '').trim().split(/\s+/)
	if (!fields[0]?.startsWith('candidate:') || fields.length < 6) {
		return ''
	}
	const address = fields[4] as string
	return address.toLowerCase().endsWith('.local') ? '' : normalizeIp(address)
}

export function probeOutcome(addresses: readonly string[], ending: Ending): WebrtcOutcome {
	const unique = [...new Set(addresses)]
	const publicOnes = unique.filter(address => isPublicIp(address))
	if (publicOnes.length > 0) {
		return { kind: 'public', ips: publicOnes }
	}
	return ending === 'none' && unique.length > 0 ? { kind: 'lan' } : { kind: ending }
}

// The part of RTCPeerConnection the probe uses.
export interface ProbePeer {
	onicecandidate: ((event: { candidate: { candidate: string } | null }) => void) | null
	onicegatheringstatechange: (() => void) | null
	readonly iceGatheringState: string
	createDataChannel(label: string): unknown
	createOffer(): Promise<{ sdp?: string, type: string }>
	setLocalDescription(description: { sdp?: string, type: string }): Promise<void>
	close(): void
}

export type PeerFactory = (stunUrl: string) => ProbePeer | null

export interface WebrtcProbe {
	outcome: Promise<WebrtcOutcome>
	// Ends the probe now, as if gathering had ended.
	cancel(): void
}

// Starts one probe. A factory that answers nothing or throws, or an offer
// that fails, ends it "off".
export function startWebrtcProbe(create: PeerFactory, stunUrl: string, timeoutMs = WEBRTC_TIMEOUT_MS): WebrtcProbe {
	const addresses: string[] = []
	let finish: (ending: Ending) => void = () => undefined
	const outcome = new Promise<WebrtcOutcome>(resolve => {
		let peer: ProbePeer | null = null
		let done = false
		let timer: ReturnType<typeof setTimeout> | null = null
		finish = ending => {
			if (done) {
				return
			}
			done = true
			if (timer !== null) {
				clearTimeout(timer)
			}
			try {
				peer?.close()
			} catch {
				// A peer that cannot close is gone anyway.
			}
			resolve(probeOutcome(addresses, ending))
		}
		try {
			peer = create(stunUrl)
		} catch {
			peer = null
		}
		if (peer === null) {
			finish('off')
			return
		}
		const live = peer
		timer = setTimeout(() => finish('timeout'), timeoutMs)
		live.onicecandidate = event => {
			if (event.candidate === null) {
				finish('none')
				return
			}
			const address = candidateAddress(event.candidate.candidate)
			if (address !== '') {
				addresses.push(address)
			}
		}
		live.onicegatheringstatechange = () => {
			if (live.iceGatheringState === 'complete') {
				finish('none')
			}
		}
		try {
			live.createDataChannel('check')
			live.createOffer()
				.then(offer => live.setLocalDescription(offer))
				.catch(() => finish('off'))
		} catch {
			finish('off')
		}
	})
	return { outcome, cancel: () => finish('none') }
}

// The window's own peer connection, or null where the web view has none.
export function browserPeerFactory(): PeerFactory {
	return stunUrl => {
		const Peer = (globalThis as { RTCPeerConnection?: new (config: unknown) => ProbePeer }).RTCPeerConnection
		return Peer ? new Peer({ iceServers: [{ urls: stunUrl }] }) : null
	}
}
