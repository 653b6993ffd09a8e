import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { PeerDevice, TrustedDevice } from '@/bridge/types'
import { notifier } from '@/services/notifier'
import { memorySettings } from '@/bridge/memorySettings'
import { type FakeBridge, type Handler, installFakeBridge } from './testing/fakeBridge'
import { PAIR_ANSWER_MS, useLanStore } from './lan'

const B = 'FP-B'
const DEVICE_B: PeerDevice = { alias: 'B', fingerprint: B, address: '127.0.0.1', port: 1, trusted: true, deviceType: 'laptop' }
const TRUSTED_B: TrustedDevice = { fingerprint: B, alias: 'B', platform: '', autoAccept: false }

function deferred<T = unknown>() {
	let resolve!: (value: T) => void
	let reject!: (error: unknown) => void
	const promise = new Promise<T>((yes, no) => {
		resolve = yes
		reject = no
	})
	return { promise, resolve, reject }
}

function lanBridge(extra: Record<string, Handler> = {}): FakeBridge {
	return installFakeBridge({
		lan_start: () => null,
		lan_get_local_device: () => ({ alias: 'A', fingerprint: 'FP-A', deviceType: 'desktop', port: 5, ip: null }),
		lan_get_settings: () => ({ alias: 'A', discoverable: true, acceptIncoming: true, autoAcceptTrusted: false, defaultSaveDir: '/d', maxConcurrent: 2 }),
		lan_list_transfers: () => [],
		lan_list_trusted: () => [TRUSTED_B],
		lan_refresh_devices: () => null,
		lan_scan_subnet: () => Promise.reject('native.lanError'),
		lan_get_conversation: () => [],
		lan_send_text: () => null,
		lan_respond_pair: () => null,
		lan_respond_incoming: () => null,
		...extra,
	})
}

// A started store with B paired, online and its conversation open.
async function started(bridge: FakeBridge) {
	const lan = useLanStore()
	await lan.start()
	bridge.emit('lan://devices', [DEVICE_B])
	lan.selectPeer(B)
	await vi.waitFor(() => expect(bridge.names()).toContain('lan_get_conversation'))
	return lan
}

describe('lan store', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})
	afterEach(() => {
		useLanStore().stopListening()
		vi.useRealTimers()
	})

	it('starts, listens before asking for the devices, and remembers to start with later launches', async () => {
		const bridge = lanBridge()
		memorySettings.set('preferences', { version: 1, locale: 'zh-CN' })
		const lan = useLanStore()
		await lan.start()
		const names = bridge.names()
		expect(names.slice(0, 4)).toEqual(['lan_start', 'lan_get_local_device', 'lan_get_settings', 'lan_list_transfers'])
		expect(names.indexOf('lan_refresh_devices')).toBeGreaterThan(names.indexOf('lan_list_trusted'))
		expect(bridge.listenerCount('lan://devices')).toBe(1)
		expect(lan.started).toBe(true)
		await vi.waitFor(() => expect(memorySettings.get('preferences')).toEqual({ version: 1, locale: 'zh-CN', lanAutostart: true }))
	})

	it('a failed start leaves it stopped and remembers nothing; Refresh tries the whole start again', async () => {
		let refuse = true
		const bridge = lanBridge({ lan_start: () => refuse ? Promise.reject('native.lanError') : null })
		const show = vi.spyOn(notifier, 'show')
		const lan = useLanStore()
		await lan.start()
		expect(lan.started).toBe(false)
		expect(show).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error' }))
		expect(memorySettings.get('preferences')).toBeUndefined()
		refuse = false
		await lan.refresh()
		expect(lan.started).toBe(true)
		expect(bridge.names().filter(name => name === 'lan_start')).toHaveLength(2)
	})

	it('sends one text at a time and clears the composer only if it still holds that text', async () => {
		const answer = deferred()
		const bridge = lanBridge({ lan_send_text: () => answer.promise })
		const lan = await started(bridge)
		lan.composerText = 'hello'
		const first = lan.sendText()
		void lan.sendText()
		expect(lan.textReady).toBe(false)
		lan.composerText = 'hello, and more'
		answer.resolve(null)
		await first
		expect(bridge.calls.filter(call => call.cmd === 'lan_send_text')).toEqual([{ cmd: 'lan_send_text', args: { fingerprint: B, text: 'hello' } }])
		expect(lan.composerText).toBe('hello, and more')
	})

	it('a failed send keeps the text', async () => {
		const bridge = lanBridge({ lan_send_text: () => Promise.reject('native.lanRejected') })
		const lan = await started(bridge)
		lan.composerText = 'keep me'
		await lan.sendText()
		expect(lan.composerText).toBe('keep me')
		expect(lan.sending).toBe(false)
	})

	it('cannot send to an offline peer', async () => {
		const bridge = lanBridge()
		const lan = await started(bridge)
		bridge.emit('lan://devices', [])
		lan.composerText = 'hi'
		await lan.sendText()
		expect(bridge.names()).not.toContain('lan_send_text')
	})

	it('answers one request at a time across both dialogs', async () => {
		const answer = deferred()
		const bridge = lanBridge({ lan_respond_pair: () => answer.promise })
		const lan = await started(bridge)
		bridge.emit('lan://pair', { requestId: 'r1', peerAlias: 'C', peerFingerprint: 'FP-C' })
		bridge.emit('lan://incoming', { taskId: 'o1', peerAlias: 'C', files: [], totalSize: 0, text: 'hi' })
		const first = lan.respondPair(true)
		await lan.respondOffer(true)
		await lan.respondPair(true)
		answer.resolve(null)
		await first
		expect(bridge.names().filter(name => name.startsWith('lan_respond'))).toEqual(['lan_respond_pair'])
		expect(lan.currentPair).toBeNull()
		expect(lan.currentOffer?.taskId).toBe('o1')
	})

	it('a pairing request left unanswered is declined after 30 s; the next one gets its own 30 s', async () => {
		const bridge = lanBridge()
		const lan = await started(bridge)
		vi.useFakeTimers()
		bridge.emit('lan://pair', { requestId: 'r1', peerAlias: 'C', peerFingerprint: 'FP-C' })
		bridge.emit('lan://pair', { requestId: 'r1', peerAlias: 'C', peerFingerprint: 'FP-C' })
		bridge.emit('lan://pair', { requestId: 'r2', peerAlias: 'D', peerFingerprint: 'FP-D' })
		expect(lan.pairQueue.map(request => request.requestId)).toEqual(['r1', 'r2'])
		await vi.advanceTimersByTimeAsync(PAIR_ANSWER_MS - 1)
		expect(bridge.names()).not.toContain('lan_respond_pair')
		await vi.advanceTimersByTimeAsync(1)
		expect(bridge.calls.filter(call => call.cmd === 'lan_respond_pair').map(call => call.args)).toEqual([{ request: 'r1', accept: false }])
		expect(lan.currentPair?.requestId).toBe('r2')
		await vi.advanceTimersByTimeAsync(PAIR_ANSWER_MS - 1)
		expect(bridge.names().filter(name => name === 'lan_respond_pair')).toHaveLength(1)
		await vi.advanceTimersByTimeAsync(1)
		expect(bridge.calls.filter(call => call.cmd === 'lan_respond_pair').map(call => call.args)).toEqual([
			{ request: 'r1', accept: false }, { request: 'r2', accept: false },
		])
	})

	it('a text of the open conversation reloads it; a text of another peer is announced', async () => {
		const bridge = lanBridge()
		const lan = await started(bridge)
		const show = vi.spyOn(notifier, 'show')
		const before = bridge.names().filter(name => name === 'lan_get_conversation').length
		bridge.emit('lan://text', { id: 'm1', peerFingerprint: B })
		await vi.waitFor(() => expect(bridge.names().filter(name => name === 'lan_get_conversation')).toHaveLength(before + 1))
		bridge.emit('lan://text', { id: 'm2', peerFingerprint: 'FP-X' })
		expect(show).toHaveBeenCalledWith(expect.objectContaining({ kind: 'info', body: 'Message received' }))
		expect(lan.currentPeer).toBe(B)
		// The other device is marked in the rail until its conversation opens.
		bridge.emit('lan://text', { id: 'm3', peerFingerprint: 'FP-X' })
		expect(lan.unread).toEqual({ 'FP-X': 2 })
		lan.selectPeer('FP-X')
		expect(lan.unread).toEqual({})
	})

	it('reads the trusted list again when a device was unpaired from its side', async () => {
		let paired = [TRUSTED_B]
		const bridge = lanBridge({ lan_list_trusted: () => paired })
		const lan = await started(bridge)
		expect(lan.groups.paired.map(entry => entry.fingerprint)).toEqual([B])
		paired = []
		bridge.emit('lan://devices', [{ ...DEVICE_B, trusted: false }])
		await vi.waitFor(() => expect(lan.groups.paired).toEqual([]))
		expect(lan.groups.nearby.map(device => device.fingerprint)).toEqual([B])
	})

	it('reads a long conversation a page at a time, the earlier pages on request', async () => {
		const long = (id: string, finishedAt: number) => ({
			id, direction: 'receive', peerAlias: 'B', peerFingerprint: B, fileName: '', size: 65_000, state: 'COMPLETED',
			finishedAt, savePath: null, text: 'x'.repeat(65_000),
		})
		const newest = Array.from({ length: 16 }, (_, i) => long(`n${i}`, 100 + i))
		const bridge = lanBridge({
			lan_get_conversation: args => args.beforeId === undefined ? newest : args.beforeId === 'n0' ? [long('o1', 50)] : [],
		})
		const lan = await started(bridge)
		await vi.waitFor(() => expect(lan.history).toHaveLength(16))
		expect(lan.earlierMayExist).toBe(true)
		await lan.loadEarlier()
		expect(bridge.calls.filter(call => call.cmd === 'lan_get_conversation').at(-1)?.args)
			.toEqual({ fingerprint: B, beforeId: 'n0', beforeFinishedAt: 100 })
		expect(lan.history.map(item => item.id).slice(0, 2)).toEqual(['o1', 'n0'])
		expect(lan.earlierMayExist).toBe(false)
		// A new text reads the newest page again; the earlier page stays.
		newest.push(long('n16', 200))
		bridge.emit('lan://text', { id: 'n16', peerFingerprint: B })
		await vi.waitFor(() => expect(lan.history).toHaveLength(18))
		expect(lan.history[0]?.id).toBe('o1')
	})

	it('a conversation answer for a peer no longer open is dropped', async () => {
		const answers = new Map<string, ReturnType<typeof deferred>>()
		const bridge = lanBridge({
			lan_get_conversation: args => {
				const answer = deferred()
				answers.set(args.fingerprint as string, answer)
				return answer.promise
			},
		})
		const lan = useLanStore()
		await lan.start()
		lan.selectPeer(B)
		lan.selectPeer('FP-C')
		answers.get(B)?.resolve([{ id: 'old', direction: 'send', peerFingerprint: B, text: 'stale', state: 'COMPLETED', finishedAt: 1 }])
		answers.get('FP-C')?.resolve([])
		await vi.waitFor(() => expect(bridge.names().filter(name => name === 'lan_get_conversation')).toHaveLength(2))
		await Promise.resolve()
		expect(lan.history).toEqual([])
	})
})
