import { describe, expect, it } from 'vitest'

import type { TransferRecord } from '@/bridge/types'
import {
	applyProgress, applyTransfer, applyTransferList, dequeue, emptyLiveTransfers, enqueue, type LiveTransfers, textEffect,
} from './liveTransfers'

const OPEN = 'FP-OPEN'

function record(id: string, state: string, peer = OPEN): TransferRecord {
	return { id, direction: 'send', peerAlias: 'B', peerFingerprint: peer, fileName: 'f', size: 10, state, savePath: null }
}

function withLive(...records: TransferRecord[]): LiveTransfers {
	return { ...emptyLiveTransfers(), live: records }
}

describe('"lan://transfer"', () => {
	it.each([
		{ name: 'a new task of the open conversation is appended and scrolled to', state: withLive(), event: record('t1', 'PENDING'), live: ['t1:PENDING'], reload: false, appended: true },
		{ name: 'a new task of another peer is appended without scrolling', state: withLive(), event: record('t1', 'PENDING', 'FP-X'), live: ['t1:PENDING'], reload: false, appended: false },
		{ name: 'a known task is replaced in place', state: withLive(record('t0', 'PAUSED'), record('t1', 'PENDING')), event: record('t0', 'TRANSFERRING'), live: ['t0:TRANSFERRING', 't1:PENDING'], reload: false, appended: false },
		{ name: 'an end in the open conversation drops it and reloads', state: withLive(record('t1', 'TRANSFERRING')), event: record('t1', 'COMPLETED'), live: [], reload: true, appended: false },
		{ name: 'an end of another peer drops it without a reload', state: withLive(record('t1', 'TRANSFERRING', 'FP-X')), event: record('t1', 'CANCELED', 'FP-X'), live: [], reload: false, appended: false },
		{ name: 'a task first seen ended reloads only the open conversation', state: withLive(), event: record('t9', 'FAILED'), live: [], reload: true, appended: false },
	])('$name', ({ state, event, live, reload, appended }) => {
		const effect = applyTransfer(state, event, OPEN)
		expect(effect.next.live.map(entry => `${entry.id}:${entry.state}`)).toEqual(live)
		expect([effect.reload, effect.appended]).toEqual([reload, appended])
	})

	it('an end also drops the task\'s progress', () => {
		const state = applyProgress(withLive(record('t1', 'TRANSFERRING')), { taskId: 't1', bytesDone: 5, bytesTotal: 10, speedBps: 0, etaSecs: 0 })
		expect(state.progress.t1?.bytesDone).toBe(5)
		expect(applyTransfer(state, record('t1', 'COMPLETED'), OPEN).next.progress).toEqual({})
	})

	it('no conversation open: nothing reloads or scrolls', () => {
		expect(applyTransfer(withLive(), record('t1', 'PENDING'), '')).toMatchObject({ reload: false, appended: false })
	})
})

describe('the transfer list beside the events', () => {
	it('adds only unfinished tasks the events have not brought, and never one seen ending', () => {
		let state = applyTransfer(withLive(), record('t1', 'PAUSED'), OPEN).next
		state = applyTransfer(state, record('t2', 'TRANSFERRING'), OPEN).next
		state = applyTransfer(state, record('t2', 'COMPLETED'), OPEN).next
		const listed = [record('t1', 'TRANSFERRING'), record('t2', 'TRANSFERRING'), record('t3', 'PENDING'), record('t4', 'COMPLETED')]
		expect(applyTransferList(state, listed).live.map(entry => `${entry.id}:${entry.state}`)).toEqual(['t1:PAUSED', 't3:PENDING'])
	})
})

describe('"lan://text" and the approval queues', () => {
	it.each([
		{ peer: OPEN, open: OPEN, effect: 'reload' },
		{ peer: 'FP-X', open: OPEN, effect: 'notice' },
		{ peer: 'FP-X', open: '', effect: 'notice' },
	])('a text from $peer with $open open: $effect', ({ peer, open, effect }) => {
		expect(textEffect({ id: 'm', peerFingerprint: peer }, open)).toBe(effect)
	})

	it('keeps arrival order, drops repeats and removes the answered one', () => {
		const id = (entry: { requestId: string }) => entry.requestId
		let queue = enqueue([], { requestId: 'a' }, id)
		queue = enqueue(queue, { requestId: 'b' }, id)
		queue = enqueue(queue, { requestId: 'a' }, id)
		expect(queue.map(id)).toEqual(['a', 'b'])
		expect(dequeue(queue, 'a', id).map(id)).toEqual(['b'])
	})
})
