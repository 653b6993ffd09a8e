import { BROWSER_PAGE_FACILITIES, CLIENT_FACILITIES, PREVIEW_FACILITIES } from './facilities'
import { createHostClient } from './hostClient'
import type { Transport } from './protocol'
import { SocketTransport, takeToken } from './socketTransport'
import type { HostFacilities } from './types'
import { WebkitTransport, installEventReceiver } from './webkitTransport'

// The host binding the rest of the app uses. The transport is chosen once,
// when this module loads: the WebKitGTK message handler inside the desktop
// window, else the loopback WebSocket when the page was given a token, else
// none: in a plain browser (a file server, the dev preview) the app runs on
// the preview bridge; a page the headless client served without a token is
// not authorised and shows only that (`unauthorised`).

export type { AppWindow, EventHandler, HostClient, UnlistenFn } from './hostClient'

function sessionStore(): Storage | null {
	try {
		return window.sessionStorage
	} catch {
		return null
	}
}

function detectTransport(): Transport | null {
	if (typeof window === 'undefined') {
		return null
	}
	const ipc = window.webkit?.messageHandlers?.ipc
	if (ipc) {
		const transport = new WebkitTransport(ipc)
		installEventReceiver(window, transport)
		return transport
	}
	const token = takeToken(window.location, window.history, sessionStore())
	if (token) {
		return new SocketTransport(`ws://${window.location.host}/ipc`, token)
	}
	return null
}

// The client's page server puts its mark into the pages it serves; a plain
// file server or the dev server leaves the placeholder there as it is.
export const CLIENT_PAGE_MARK = 'client'

function servedByClient(): boolean {
	if (typeof document === 'undefined') {
		return false
	}
	return document.querySelector('meta[name="quenmoor-host"]')?.getAttribute('content') === CLIENT_PAGE_MARK
}

const transport = detectTransport()
const client = createHostClient(transport)

// A page of the client without its token (the address after the token was
// taken from it, a second tab): the client answers none of its calls, and a
// preview standing in for it would show a client that is not there.
export const unauthorised: boolean = transport === null && servedByClient()

// True inside the desktop window and in a page the headless native side
// served with a token. Code outside the bridge asks `facilities` instead.
export const isNative: boolean = transport !== null

// True in a browser page of a headless run: native commands work, but the
// client's file dialogs would open (if at all) on a desktop the person at the
// browser may not see. Saving goes through the browser's download instead,
// and choosing files or folders, which needs a path on this machine, says it
// needs the desktop window.
export const inBrowserPage: boolean = transport instanceof SocketTransport

// What the host of this page offers, known once the transport is chosen:
// the same the facade answers.
export const facilities: Readonly<HostFacilities> = !isNative ? PREVIEW_FACILITIES
	: inBrowserPage ? BROWSER_PAGE_FACILITIES : CLIENT_FACILITIES

// The operating system's name as the pages use it: this client runs on
// Linux; a plain browser is "web".
export const platform: 'linux' | 'web' = isNative ? 'linux' : 'web'

export const invoke = client.invoke
export const listen = client.listen
export const currentWindow = client.currentWindow
export const getName = client.getName
export const connection = client.connection
export const onDisconnect = client.onDisconnect
