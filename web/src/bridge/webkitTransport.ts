import {
	isEventFrame,
	isResponseFrame,
	parseFrame,
	responseErrorText,
	type CommandArgs,
	type ConnectionInfo,
	type EventFrame,
	type RequestFrame,
	type Transport,
} from './protocol'

// The WebKitGTK transport, used inside the desktop window. The native side
// registers the script message handler "ipc" with a reply: postMessage
// answers a promise of the response frame's JSON text. Events come the other
// way through the global receiver installed by `installEventReceiver`.

export interface WebkitMessageHandler {
	postMessage(message: string): Promise<unknown>
}

export interface EventReceiver {
	receive(frame: unknown): void
}

declare global {
	interface Window {
		webkit?: { messageHandlers?: { ipc?: WebkitMessageHandler } }
		__QUENMOOR_IPC__?: EventReceiver
	}
}

export class WebkitTransport implements Transport {
	// The window needs no handshake; its label is not told to the page.
	readonly ready: Promise<ConnectionInfo> = Promise.resolve({ label: null })

	private nextId = 1
	private eventSink: (frame: EventFrame) => void = () => {}

	constructor(private readonly handler: WebkitMessageHandler) {}

	async call(cmd: string, args: CommandArgs): Promise<unknown> {
		const request: RequestFrame = { id: this.nextId++, cmd, args }
		let reply: unknown
		try {
			reply = await this.handler.postMessage(JSON.stringify(request))
		} catch (error) {
			// The handler itself failed (the native side answered with an
			// error message instead of a frame): hand its text on.
			throw error instanceof Error ? error.message : String(error)
		}
		const frame = parseFrame(reply)
		if (!isResponseFrame(frame) || frame.id !== request.id) {
			throw new Error(`bridge: malformed reply to ${cmd}`)
		}
		if (!frame.ok) {
			throw responseErrorText(frame)
		}
		return frame.value
	}

	setEventSink(sink: (frame: EventFrame) => void): void {
		this.eventSink = sink
	}

	// The window lives as long as the page, so the transport never closes.
	onClose(): void {}

	// Entry point for the native side; takes an event frame as an object
	// (or, tolerated, as its JSON text) and drops anything else.
	deliver(frame: unknown): void {
		const parsed = parseFrame(frame)
		if (isEventFrame(parsed)) {
			this.eventSink(parsed)
		}
	}
}

// Installs `window.__QUENMOOR_IPC__.receive`, which the native side calls
// with each event frame.
export function installEventReceiver(target: Window, transport: WebkitTransport): void {
	const receiver: EventReceiver = Object.freeze({
		receive: (frame: unknown) => transport.deliver(frame),
	})
	Object.defineProperty(target, '__QUENMOOR_IPC__', {
		value: receiver,
		writable: false,
		configurable: false,
	})
}
