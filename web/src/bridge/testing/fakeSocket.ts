import { createHostClient } from '../hostClient'
import { SocketTransport, type SocketLike } from '../socketTransport'

// A stand-in for the browser WebSocket: records what the page sends and lets
// the test play the server.
export class FakeSocket implements SocketLike {
	readonly sent: unknown[] = []
	private readonly listeners = new Map<string, Array<(event: { data: unknown }) => void>>()

	constructor(readonly url: string) {}

	send(data: string): void {
		this.sent.push(JSON.parse(data))
	}

	close(): void {
		this.emit('close')
	}

	addEventListener(type: string, listener: (event: { data: unknown }) => void): void {
		this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener])
	}

	open(): void {
		this.emit('open')
	}

	serverSends(frame: unknown): void {
		this.emit('message', JSON.stringify(frame))
	}

	private emit(type: string, data?: unknown): void {
		for (const listener of this.listeners.get(type) ?? []) {
			listener({ data })
		}
	}
}

export const TOKEN = 'ab'.repeat(32)

export function connect() {
	let socket!: FakeSocket
	const transport = new SocketTransport('ws://127.0.0.1:9/ipc', TOKEN, url => {
		socket = new FakeSocket(url)
		return socket
	})
	return { socket, transport, host: createHostClient(transport) }
}

export function welcomed() {
	const parts = connect()
	parts.socket.open()
	parts.socket.serverSends({ welcome: { label: 'main' } })
	return parts
}

export async function settle(): Promise<void> {
	await new Promise(resolve => setTimeout(resolve, 0))
}
