// The one frame protocol between the page and the native side. Both
// transports (the WebKitGTK message handler and the loopback WebSocket)
// carry exactly these JSON objects.

import { isObject } from '@/domain/isObject'

export type CommandArgs = Record<string, unknown>

// Page to native: one command call. `id` is unique per transport and names
// the one response that answers it.
export interface RequestFrame {
	id: number
	cmd: string
	args: CommandArgs
}

// Native to page: the answer to the request with the same `id`. `error` is
// the native side's error text (a message key, the JSON text of a key with
// values, or a plain text) and is handed to the caller unchanged.
export type ResponseFrame =
	| { id: number, ok: true, value: unknown }
	| { id: number, ok: false, error: string }

// Native to page: an event the page has subscribed to.
export interface EventFrame {
	event: string
	payload: unknown
}

// WebSocket only: the first frame the page sends, and the server's reply
// once it has accepted the token.
export interface TokenFrame {
	token: string
}

export interface WelcomeFrame {
	welcome: { label: string }
}

// What a transport knows about the window it serves. The WebKitGTK
// transport is not told its label, so there it is null.
export interface ConnectionInfo {
	label: string | null
}

export function isResponseFrame(value: unknown): value is ResponseFrame {
	if (!isObject(value) || typeof value.id !== 'number') {
		return false
	}
	return value.ok === true || (value.ok === false && 'error' in value)
}

export function isEventFrame(value: unknown): value is EventFrame {
	return isObject(value) && typeof value.event === 'string'
}

export function isWelcomeFrame(value: unknown): value is WelcomeFrame {
	return isObject(value) && isObject(value.welcome) && typeof value.welcome.label === 'string'
}

// Parses a frame's JSON text; answers undefined for text that is not JSON,
// so that a garbled frame is dropped rather than thrown into the socket's
// event handler.
export function parseFrame(text: unknown): unknown {
	if (typeof text !== 'string') {
		return text
	}
	try {
		return JSON.parse(text) as unknown
	} catch {
		return undefined
	}
}

// The error text of a failed response. The protocol promises a string; any
// other value is turned into its JSON text so that callers always get one.
export function responseErrorText(frame: { error: unknown }): string {
	return typeof frame.error === 'string' ? frame.error : JSON.stringify(frame.error)
}

// The common shape of both transports, as the host client uses it.
export interface Transport {
	// Sends one command; resolves with the answer's value and rejects with
	// the native error text (a string). A transport that has closed rejects
	// with the plain Error "bridge closed"; the WebSocket transport rejects a
	// call left unanswered too long with the plain Error "bridge timeout".
	call(cmd: string, args: CommandArgs): Promise<unknown>
	// Resolves once the transport can carry calls; rejects if it closes first.
	readonly ready: Promise<ConnectionInfo>
	// Receives every event frame. There is one sink per transport.
	setEventSink(sink: (frame: EventFrame) => void): void
	// Called once when the transport closes for good.
	onClose(callback: () => void): void
}
