import { describe, expect, it, vi } from 'vitest'

import { createHostClient } from './hostClient'
import { installEventReceiver, WebkitTransport } from './webkitTransport'

// The native side answers each postMessage with the response frame's JSON.
function nativeHandler(answer: (request: { id: number, cmd: string, args: unknown }) => unknown) {
	return {
		postMessage: vi.fn(async (message: string) => {
			const request = JSON.parse(message)
			return JSON.stringify({ id: request.id, ...answer(request) as object })
		}),
	}
}

describe('WebKitGTK transport', () => {
	it('resolves with the value and rejects with the native error text', async () => {
		const handler = nativeHandler(request => request.cmd === 'connect'
			? { ok: false, error: 'native.tunServiceNotInstalled' }
			: { ok: true, value: request.args })
		const host = createHostClient(new WebkitTransport(handler))
		await expect(host.invoke('echo', { a: 1 })).resolves.toEqual({ a: 1 })
		await expect(host.invoke('connect', { mode: 'tun' })).rejects.toBe('native.tunServiceNotInstalled')
		expect(JSON.parse(handler.postMessage.mock.calls[0]![0])).toEqual({ id: 1, cmd: 'echo', args: { a: 1 } })
		await expect(host.connection()).resolves.toEqual({ label: null })
	})

	it('rejects with the text of a failed postMessage and refuses a reply for another id', async () => {
		const transport = new WebkitTransport({
			postMessage: vi.fn()
				.mockRejectedValueOnce(new Error('unknown handler'))
				.mockResolvedValueOnce(JSON.stringify({ id: 99, ok: true, value: 1 })),
		})
		await expect(transport.call('a', {})).rejects.toBe('unknown handler')
		await expect(transport.call('b', {})).rejects.toThrow('malformed reply to b')
	})

	it('routes events from the global receiver to the handlers', async () => {
		const transport = new WebkitTransport(nativeHandler(() => ({ ok: true, value: null })))
		const target = {} as Window
		installEventReceiver(target, transport)
		const host = createHostClient(transport)
		const seen: unknown[] = []
		await host.listen('deep-link://new-url', payload => seen.push(payload))
		target.__QUENMOOR_IPC__?.receive({ event: 'deep-link://new-url', payload: ['quenmoor://x'] })
		target.__QUENMOOR_IPC__?.receive('{"event":"deep-link://new-url","payload":"quenmoor://y"}')
		target.__QUENMOOR_IPC__?.receive({ nonsense: true })
		expect(seen).toEqual([['quenmoor://x'], 'quenmoor://y'])
	})
})
