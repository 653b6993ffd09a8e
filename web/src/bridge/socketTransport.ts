import {
	isEventFrame,
	isResponseFrame,
	isWelcomeFrame,
	parseFrame,
	responseErrorText,
	type CommandArgs,
	type ConnectionInfo,
	type EventFrame,
	type RequestFrame,
	type TokenFrame,
	type Transport,
} from './protocol'

// The loopback WebSocket transport, used when the native side runs headless
// and serves the page to a browser. The native side authenticates the page
// by a token it put into the URL fragment.

export const TOKEN_STORAGE_KEY = 'quenmoor.token'
const TOKEN_PATTERN = /^[0-9a-f]{64}$/

// The part of the browser WebSocket that this transport uses, so that tests
// can hand in a fake.
export interface SocketLike {
	send(data: string): void
	close(): void
	addEventListener(type: 'open' | 'close' | 'error', listener: () => void): void
	addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void
}

export type SocketFactory = (url: string) => SocketLike

interface Pending {
	resolve: (value: unknown) => void
	reject: (reason: unknown) => void
}

export class SocketTransport implements Transport {
	readonly ready: Promise<ConnectionInfo>

	private readonly socket: SocketLike
	private readonly pending = new Map<number, Pending>()
	private queued: RequestFrame[] = []
	private nextId = 1
	private welcomed = false
	private closed = false
	private eventSink: (frame: EventFrame) => void = () => {}
	private readonly closeCallbacks: Array<() => void> = []
	private settleReady!: { resolve: (info: ConnectionInfo) => void, reject: (reason: unknown) => void }

	// Opens the socket at once. The token frame goes out when it opens;
	// calls made before the server's welcome wait in a queue.
	constructor(url: string, private readonly token: string, factory: SocketFactory = defaultFactory) {
		this.ready = new Promise<ConnectionInfo>((resolve, reject) => {
			this.settleReady = { resolve, reject }
		})
		// A page that never awaits `ready` must not see an unhandled rejection.
		this.ready.catch(() => {})
		this.socket = factory(url)
		this.socket.addEventListener('open', () => this.sendFrame({ token: this.token }))
		this.socket.addEventListener('message', event => this.receive(event.data))
		this.socket.addEventListener('close', () => this.shutDown())
		this.socket.addEventListener('error', () => this.shutDown())
	}

	call(cmd: string, args: CommandArgs): Promise<unknown> {
		if (this.closed) {
			return Promise.reject(new Error('bridge closed'))
		}
		const frame: RequestFrame = { id: this.nextId++, cmd, args }
		return new Promise((resolve, reject) => {
			this.pending.set(frame.id, { resolve, reject })
			if (this.welcomed) {
				this.sendFrame(frame)
			} else {
				this.queued.push(frame)
			}
		})
	}

	setEventSink(sink: (frame: EventFrame) => void): void {
		this.eventSink = sink
	}

	onClose(callback: () => void): void {
		if (this.closed) {
			callback()
		} else {
			this.closeCallbacks.push(callback)
		}
	}

	private sendFrame(frame: RequestFrame | TokenFrame): void {
		this.socket.send(JSON.stringify(frame))
	}

	private receive(data: unknown): void {
		if (this.closed) {
			return
		}
		const frame = parseFrame(data)
		if (!this.welcomed) {
			// Until the welcome nothing else is meaningful; a server that
			// refuses the token closes the socket instead of answering.
			if (isWelcomeFrame(frame)) {
				this.welcome({ label: frame.welcome.label })
			}
			return
		}
		if (isResponseFrame(frame)) {
			const waiter = this.pending.get(frame.id)
			if (!waiter) {
				return
			}
			this.pending.delete(frame.id)
			if (frame.ok) {
				waiter.resolve(frame.value)
			} else {
				waiter.reject(responseErrorText(frame))
			}
		} else if (isEventFrame(frame)) {
			this.eventSink(frame)
		}
	}

	private welcome(info: ConnectionInfo): void {
		this.welcomed = true
		const queued = this.queued
		this.queued = []
		for (const frame of queued) {
			this.sendFrame(frame)
		}
		this.settleReady.resolve(info)
	}

	// Rejects every call still waiting, queued or sent, and every later one.
	private shutDown(): void {
		if (this.closed) {
			return
		}
		this.closed = true
		this.queued = []
		const waiting = [...this.pending.values()]
		this.pending.clear()
		for (const waiter of waiting) {
			waiter.reject(new Error('bridge closed'))
		}
		this.settleReady.reject(new Error('bridge closed'))
		for (const callback of this.closeCallbacks.splice(0)) {
			callback()
		}
	}
}

function defaultFactory(url: string): SocketLike {
	return new WebSocket(url)
}

// Takes the session token for the WebSocket transport. A token in the URL
// fragment ("#token=<64 hex>") wins; it is then removed from the visible URL
// and kept in session storage, so that a reload of the page still finds it.
// Answers null when there is no valid token.
export function takeToken(
	location: Pick<Location, 'hash' | 'pathname' | 'search'>,
	history: Pick<History, 'replaceState' | 'state'>,
	storage: Pick<Storage, 'getItem' | 'setItem'> | null,
): string | null {
	const params = new URLSearchParams(location.hash.replace(/^#/, ''))
	const fromHash = params.get('token')
	if (fromHash !== null) {
		params.delete('token')
		const rest = params.toString()
		history.replaceState(history.state, '', `${location.pathname}${location.search}${rest ? `#${rest}` : ''}`)
		if (TOKEN_PATTERN.test(fromHash)) {
			try {
				storage?.setItem(TOKEN_STORAGE_KEY, fromHash)
			} catch {
				// Storage may be disabled; the token still works for this load.
			}
			return fromHash
		}
	}
	let stored: string | null
	try {
		stored = storage?.getItem(TOKEN_STORAGE_KEY) ?? null
	} catch {
		stored = null
	}
	return stored !== null && TOKEN_PATTERN.test(stored) ? stored : null
}
