// The page in a client's desktop window (WebKitGTK), reached through
// WebKit's own remote inspector: the client started with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT lists its pages on that
// loopback port, and a WebSocket per page carries the inspector protocol.
// Scripts run in the page as its own would (the page's policy is not
// relaxed for them), and the page's console messages, those written before
// the test came too, are read back.

import { STEP_TIMEOUT_MS, waitForValue, withTimeout } from './support.mjs'

// The socket path of the first page the listing names.
async function pageSocket(port) {
	const listing = await fetch(`http://127.0.0.1:${port}/`).then(answer => answer.text(), () => '')
	return /'\/socket\/(\d+)\/(\d+)\/WebPage'/.exec(listing)?.[0]?.slice(1, -1) ?? ''
}

export class WindowPage {
	#socket
	#target = ''
	#next = 0
	#waiting = new Map()
	// What the page's console said: { source, level, text }.
	console = []

	constructor(socket) {
		this.#socket = socket
		socket.addEventListener('message', event => this.#receive(JSON.parse(event.data)))
	}

	#receive(frame) {
		if (frame.method === 'Target.targetCreated') {
			// A page loaded again is a new target; the old one is gone.
			this.#target = frame.params.targetInfo.targetId
			this.#send('Console.enable', {}).catch(() => undefined)
		} else if (frame.method === 'Target.dispatchMessageFromTarget') {
			const message = JSON.parse(frame.params.message)
			if (message.method === 'Console.messageAdded') {
				const { source, level, text } = message.params.message
				this.console.push({ source, level, text })
			} else if (message.id !== undefined) {
				const waiting = this.#waiting.get(message.id)
				this.#waiting.delete(message.id)
				if (message.error) {
					waiting?.reject(new Error(`${message.error.message}`))
				} else {
					waiting?.resolve(message.result)
				}
			}
		}
	}

	#send(method, params) {
		const id = ++this.#next
		const answer = new Promise((resolve, reject) => this.#waiting.set(id, { resolve, reject }))
		this.#socket.send(JSON.stringify({
			id, method: 'Target.sendMessageToTarget',
			params: { targetId: this.#target, message: JSON.stringify({ id, method, params }) },
		}))
		return withTimeout(answer, STEP_TIMEOUT_MS, method)
	}

	get ready() {
		return this.#target !== ''
	}

	// The value of `expression` in the page, which must be one JSON can
	// carry (a promise is not awaited: poll for what it leaves); what it
	// throws is thrown here.
	async evaluate(expression) {
		const { result, wasThrown } = await this.#send('Runtime.evaluate', { expression, returnByValue: true })
		if (wasThrown) {
			throw new Error(`in the window's page: ${result.description ?? result.value}`)
		}
		return result.value
	}

	// Polls `expression` until its value is truthy; answers it.
	waitFor(expression, what, ms = STEP_TIMEOUT_MS) {
		return waitForValue(() => this.evaluate(expression).catch(() => undefined), Boolean, what, ms)
	}

	close() {
		this.#socket.close()
	}
}

// Connects to the window's page once the client lists it.
export async function inspectWindow(port, ms) {
	const path = await waitForValue(() => pageSocket(port), Boolean, 'the window\'s page listed by the inspector', ms)
	const socket = new WebSocket(`ws://127.0.0.1:${port}${path}`)
	await withTimeout(new Promise((resolve, reject) => {
		socket.addEventListener('open', resolve, { once: true })
		socket.addEventListener('error', () => reject(new Error('the inspector socket did not open')), { once: true })
	}), STEP_TIMEOUT_MS, 'inspector socket')
	const page = new WindowPage(socket)
	await waitForValue(() => page.ready, Boolean, 'the window\'s page as an inspector target')
	return page
}
