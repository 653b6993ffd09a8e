import { describe, expect, it, vi } from 'vitest'

import { candidateAddress, type ProbePeer, probeOutcome, startWebrtcProbe } from './webrtc'

describe('candidate lines', () => {
	it.each([
		['a=candidate:1 1 udp 2122260223 192.168.1.5 54321 typ host', '192.168.1.5'],
		['candidate:2 1 udp 1686052607 8.8.4.4 54321 typ srflx raddr 0.0.0.0 rport 0', '8.8.4.4'],
		['candidate:3 1 udp 2122260223 4f2c-aa.local 54321 typ host', ''],
		['candidate:4 1 udp 2122260223 2606:4700::1 54321 typ host', '[2606:4700::1]'],
		['candidate:5 1 udp 2122260223', ''],
		['something 1 udp 2 8.8.8.8 1 typ host', ''],
	])('%s → %j', (line, address) => {
		expect(candidateAddress(line)).toBe(address)
	})

	it.each([
		[['192.168.1.5', '8.8.4.4', '8.8.4.4'], 'none', { kind: 'public', ips: ['8.8.4.4'] }],
		[['192.168.1.5'], 'none', { kind: 'lan' }],
		[['192.168.1.5'], 'timeout', { kind: 'timeout' }],
		[[], 'none', { kind: 'none' }],
		[[], 'off', { kind: 'off' }],
	] as const)('outcome of %j ending %s', (addresses, ending, outcome) => {
		expect(probeOutcome(addresses, ending)).toEqual(outcome)
	})
})

function scriptedPeer(lines: string[], finishGathering = true) {
	const peer: ProbePeer & { closed: boolean } = {
		closed: false,
		onicecandidate: null,
		onicegatheringstatechange: null,
		iceGatheringState: 'new',
		createDataChannel: vi.fn(),
		createOffer: () => Promise.resolve({ type: 'offer', sdp: 'v=0' }),
		setLocalDescription: async () => {
			for (const line of lines) {
				peer.onicecandidate?.({ candidate: { candidate: line } })
			}
			if (finishGathering) {
				peer.onicecandidate?.({ candidate: null })
			}
		},
		close() {
			this.closed = true
		},
	}
	return peer
}

describe('the WebRTC probe', () => {
	it('has no peer connection where the web view has no WebRTC', async () => {
		expect(await startWebrtcProbe(() => null, 'stun:x').outcome).toEqual({ kind: 'off' })
		expect(await startWebrtcProbe(() => {
			throw new Error('no')
		}, 'stun:x').outcome).toEqual({ kind: 'off' })
	})

	it('collects public addresses, ignores ".local" names and closes the peer', async () => {
		const peer = scriptedPeer(['candidate:1 1 udp 1 a.local 1 typ host', 'candidate:2 1 udp 1 8.8.4.4 1 typ srflx'])
		expect(await startWebrtcProbe(() => peer, 'stun:x').outcome).toEqual({ kind: 'public', ips: ['8.8.4.4'] })
		expect(peer.closed).toBe(true)
		expect(peer.createDataChannel).toHaveBeenCalledWith('check')
	})

	it('only ".local" candidates end "none"', async () => {
		expect(await startWebrtcProbe(() => scriptedPeer(['candidate:1 1 udp 1 a.local 1 typ host']), 'stun:x').outcome)
			.toEqual({ kind: 'none' })
	})

	it('ends at its time limit, and a cancel ends it at once', async () => {
		vi.useFakeTimers()
		try {
			const slow = startWebrtcProbe(() => scriptedPeer(['candidate:1 1 udp 1 10.0.0.2 1 typ host'], false), 'stun:x', 4000)
			await vi.advanceTimersByTimeAsync(4000)
			expect(await slow.outcome).toEqual({ kind: 'timeout' })
			const cancelled = startWebrtcProbe(() => scriptedPeer([], false), 'stun:x', 4000)
			cancelled.cancel()
			expect(await cancelled.outcome).toEqual({ kind: 'none' })
		} finally {
			vi.useRealTimers()
		}
	})
})
