import { describe, expect, it, vi } from 'vitest'

import { createHostClient } from './hostClient'
import { settle, welcomed } from './testing/fakeSocket'

describe('host client events', () => {
	it('subscribes once per event name and unsubscribes with the last handler', async () => {
		const { socket, host } = welcomed()
		const seenA: unknown[] = []
		const seenB: unknown[] = []
		const listenA = host.listen('lan://devices', payload => seenA.push(payload))
		const listenB = host.listen('lan://devices', payload => seenB.push(payload))
		expect(socket.sent.slice(1)).toEqual([{ id: 1, cmd: 'plugin:event|listen', args: { event: 'lan://devices' } }])
		socket.serverSends({ id: 1, ok: true, value: null })
		const [unlistenA, unlistenB] = await Promise.all([listenA, listenB])

		socket.serverSends({ event: 'lan://devices', payload: [1] })
		socket.serverSends({ event: 'lan://other', payload: 'not subscribed' })
		expect(seenA).toEqual([[1]])
		expect(seenB).toEqual([[1]])

		unlistenA()
		unlistenA()
		socket.serverSends({ event: 'lan://devices', payload: [2] })
		expect(seenA).toEqual([[1]])
		expect(seenB).toEqual([[1], [2]])
		expect(socket.sent).toHaveLength(2)

		unlistenB()
		expect(socket.sent.slice(2)).toEqual([{ id: 2, cmd: 'plugin:event|unlisten', args: { event: 'lan://devices' } }])
		socket.serverSends({ id: 2, ok: true, value: null })
		socket.serverSends({ event: 'lan://devices', payload: [3] })
		expect(seenB).toEqual([[1], [2]])
		await settle()
	})

	it('drops a handler whose subscription the native side refused', async () => {
		const { socket, host } = welcomed()
		const refused = host.listen('secret://event', () => {})
		socket.serverSends({ id: 1, ok: false, error: 'event.listen not allowed' })
		await expect(refused).rejects.toBe('event.listen not allowed')

		void host.listen('secret://event', () => {})
		expect(socket.sent.slice(1).map(frame => (frame as { cmd: string }).cmd))
			.toEqual(['plugin:event|listen', 'plugin:event|listen'])
	})

	it('keeps delivering to other handlers when one throws', async () => {
		const { socket, host } = welcomed()
		const error = vi.spyOn(console, 'error').mockImplementation(() => {})
		const seen: unknown[] = []
		const first = host.listen('tray://action', () => {
			throw new Error('boom')
		})
		socket.serverSends({ id: 1, ok: true, value: null })
		await first
		await host.listen('tray://action', payload => seen.push(payload))
		socket.serverSends({ event: 'tray://action', payload: 'toggle-connection' })
		expect(seen).toEqual(['toggle-connection'])
		expect(error).toHaveBeenCalledOnce()
	})
})

describe('window and app commands', () => {
	it('maps each window method to its plugin command', async () => {
		const { socket, host } = welcomed()
		const win = host.currentWindow()
		void win.show()
		void win.setFocus()
		void win.toggleMaximize()
		void win.startDragging()
		void win.setSize(980, 760)
		void win.setMinSize(900, 640)
		void win.setResizable(true)
		void win.setAlwaysOnTop(false)
		void host.getName()
		expect(socket.sent.slice(1).map(frame => {
			const { cmd, args } = frame as { cmd: string, args: unknown }
			return [cmd, args]
		})).toEqual([
			['plugin:window|show', {}],
			['plugin:window|set_focus', {}],
			['plugin:window|toggle_maximize', {}],
			['plugin:window|start_dragging', {}],
			['plugin:window|set_size', { width: 980, height: 760 }],
			['plugin:window|set_min_size', { width: 900, height: 640 }],
			['plugin:window|set_resizable', { value: true }],
			['plugin:window|set_always_on_top', { value: false }],
			['plugin:app|name', {}],
		])
	})

	it('rejects every call without a transport', async () => {
		const host = createHostClient(null)
		await expect(host.invoke('connection_state')).rejects.toThrow('bridge unavailable')
		await expect(host.connection()).rejects.toThrow('bridge unavailable')
	})
})
