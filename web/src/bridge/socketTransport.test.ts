import { afterEach, describe, expect, it, vi } from 'vitest'

import { CALL_TIMEOUT_MS, takeToken, TOKEN_STORAGE_KEY } from './socketTransport'
import { connect, TOKEN, welcomed } from './testing/fakeSocket'

const FRAGMENT_TOKEN = '0123456789abcdef'.repeat(4)

function memoryStorage(initial: Record<string, string> = {}) {
	const values = new Map(Object.entries(initial))
	return {
		getItem: (key: string) => values.get(key) ?? null,
		setItem: (key: string, value: string) => void values.set(key, value),
		values,
	}
}

describe('takeToken', () => {
	it('takes the token from the fragment, hides it and keeps it for a reload', () => {
		const history = { state: null, replaceState: vi.fn() }
		const storage = memoryStorage()
		const token = takeToken({ hash: `#token=${FRAGMENT_TOKEN}`, pathname: '/index.html', search: '?a=1' }, history, storage)
		expect(token).toBe(FRAGMENT_TOKEN)
		expect(history.replaceState).toHaveBeenCalledWith(null, '', '/index.html?a=1')
		expect(storage.values.get(TOKEN_STORAGE_KEY)).toBe(FRAGMENT_TOKEN)

		const reload = takeToken({ hash: '', pathname: '/index.html', search: '' }, history, storage)
		expect(reload).toBe(FRAGMENT_TOKEN)
		expect(history.replaceState).toHaveBeenCalledOnce()
	})

	it('keeps other fragment parameters', () => {
		const history = { state: null, replaceState: vi.fn() }
		takeToken({ hash: `#token=${FRAGMENT_TOKEN}&page=logs`, pathname: '/', search: '' }, history, memoryStorage())
		expect(history.replaceState).toHaveBeenCalledWith(null, '', '/#page=logs')
	})

	it.each([
		['no token at all', '', {}],
		['a short token', '#token=abc', {}],
		['an upper-case token', `#token=${FRAGMENT_TOKEN.toUpperCase()}`, {}],
		['a bad stored token', '', { [TOKEN_STORAGE_KEY]: 'xyz' }],
	])('answers null for %s', (_name, hash, stored) => {
		const history = { state: null, replaceState: vi.fn() }
		expect(takeToken({ hash, pathname: '/', search: '' }, history, memoryStorage(stored))).toBeNull()
	})

	it('works without session storage', () => {
		const history = { state: null, replaceState: vi.fn() }
		const broken = {
			getItem: () => {
				throw new Error('denied')
			},
			setItem: () => {
				throw new Error('denied')
			},
		}
		expect(takeToken({ hash: `#token=${FRAGMENT_TOKEN}`, pathname: '/', search: '' }, history, broken)).toBe(FRAGMENT_TOKEN)
		expect(takeToken({ hash: '', pathname: '/', search: '' }, history, null)).toBeNull()
	})
})

describe('WebSocket transport', () => {
	it('sends the token first and queues calls until the welcome', async () => {
		const { socket, host } = connect()
		expect(socket.url).toBe('ws://127.0.0.1:9/ipc')
		const version = host.invoke('plugin:app|version')
		socket.open()
		expect(socket.sent).toEqual([{ token: TOKEN }])

		socket.serverSends({ welcome: { label: 'main' } })
		expect(socket.sent).toEqual([{ token: TOKEN }, { id: 1, cmd: 'plugin:app|version', args: {} }])
		await expect(host.connection()).resolves.toEqual({ label: 'main' })

		socket.serverSends({ id: 1, ok: true, value: '0.1.13' })
		await expect(version).resolves.toBe('0.1.13')
	})

	it('settles each call by its own id, once, with the native error text', async () => {
		const { socket, host } = welcomed()
		const first = host.invoke('connect', { mode: 'tun' })
		const second = host.invoke('disconnect')
		socket.serverSends({ id: 2, ok: false, error: 'native.connectionBusy' })
		socket.serverSends({ id: 1, ok: true, value: { phase: 'CONNECTED' } })
		socket.serverSends({ id: 1, ok: false, error: 'a second answer is ignored' })
		await expect(second).rejects.toBe('native.connectionBusy')
		await expect(first).resolves.toEqual({ phase: 'CONNECTED' })
	})

	it('rejects pending, queued and later calls when the socket closes', async () => {
		const { socket, host } = connect()
		socket.open()
		const queued = host.invoke('connection_state')
		socket.close()
		await expect(queued).rejects.toThrow('bridge closed')
		await expect(host.connection()).rejects.toThrow('bridge closed')
		await expect(host.invoke('connection_state')).rejects.toThrow('bridge closed')

		const late = welcomed()
		const sent = late.host.invoke('read_logs')
		const disconnected = vi.fn()
		late.host.onDisconnect(disconnected)
		late.socket.close()
		const error = await sent.catch((e: unknown) => e)
		expect(error).toBeInstanceOf(Error)
		expect(error).toMatchObject({ message: 'bridge closed' })
		expect(disconnected).toHaveBeenCalledOnce()
	})

	it('ignores frames before the welcome and garbage after it', async () => {
		const { socket, host } = connect()
		socket.open()
		const call = host.invoke('connection_state')
		socket.serverSends({ id: 1, ok: true, value: 'too early' })
		socket.serverSends({ welcome: { label: 'speed' } })
		socket.serverSends('not a frame')
		socket.serverSends({ id: 1, ok: true, value: 'in time' })
		await expect(call).resolves.toBe('in time')
	})

	describe('per-call time-out', () => {
		afterEach(() => {
			vi.useRealTimers()
		})

		it('rejects a call left unanswered and ignores its late answer', async () => {
			vi.useFakeTimers()
			const { socket, host } = welcomed()
			const lost = host.invoke('connection_state')
			const answered = host.invoke('read_logs')
			socket.serverSends({ id: 2, ok: true, value: ['line'] })
			await expect(answered).resolves.toEqual(['line'])

			vi.advanceTimersByTime(CALL_TIMEOUT_MS - 1)
			let settled = false
			lost.catch(() => {}).finally(() => {
				settled = true
			})
			await Promise.resolve()
			expect(settled).toBe(false)
			vi.advanceTimersByTime(1)
			const error = await lost.catch((e: unknown) => e)
			expect(error).toBeInstanceOf(Error)
			expect(error).toMatchObject({ message: 'bridge timeout' })
			socket.serverSends({ id: 1, ok: true, value: 'too late' })
			expect(vi.getTimerCount()).toBe(0)
		})

		it('drops a queued call that timed out before the welcome', async () => {
			vi.useFakeTimers()
			const { socket, host } = connect()
			socket.open()
			const queued = host.invoke('connection_state')
			vi.advanceTimersByTime(CALL_TIMEOUT_MS)
			await expect(queued).rejects.toThrow('bridge timeout')
			socket.serverSends({ welcome: { label: 'main' } })
			expect(socket.sent).toEqual([{ token: TOKEN }])
		})
	})
})
