import type { CommandArgs, ConnectionInfo, EventFrame, Transport } from './protocol'

// The host binding built on one transport: command calls, event
// subscriptions, window control and application info. `host.ts` makes the
// one instance the app uses; tests build their own on a fake transport.

export type UnlistenFn = () => void
export type EventHandler<T> = (payload: T) => void

export interface AppWindow {
	show(): Promise<void>
	hide(): Promise<void>
	setFocus(): Promise<void>
	minimize(): Promise<void>
	unminimize(): Promise<void>
	toggleMaximize(): Promise<void>
	close(): Promise<void>
	center(): Promise<void>
	setSize(width: number, height: number): Promise<void>
	setMinSize(width: number, height: number): Promise<void>
	setResizable(value: boolean): Promise<void>
	startDragging(): Promise<void>
	setAlwaysOnTop(value: boolean): Promise<void>
	isMaximized(): Promise<boolean>
	unmaximize(): Promise<void>
}

export interface HostClient {
	// Resolves with the command's answer; rejects with the native error text,
	// a string, exactly as the native side sent it.
	invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T>
	// Resolves, once the native side has subscribed the page, with the
	// function that removes this handler. The handler gets the payload only.
	listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>
	currentWindow(): AppWindow
	getName(): Promise<string>
	// Resolves when the transport is ready; rejects if it closes first.
	connection(): Promise<ConnectionInfo>
	// Called once if the transport closes for good.
	onDisconnect(callback: () => void): void
}

interface Subscription {
	handlers: Set<{ handler: EventHandler<unknown> }>
	subscribed: Promise<void>
}

export function createHostClient(transport: Transport | null): HostClient {
	const subscriptions = new Map<string, Subscription>()

	function invoke<T>(cmd: string, args?: CommandArgs): Promise<T> {
		if (!transport) {
			return Promise.reject(new Error(`bridge unavailable: ${cmd} needs the Quenmoor desktop app`))
		}
		return transport.call(cmd, args ?? {}) as Promise<T>
	}

	function dispatch(frame: EventFrame): void {
		const subscription = subscriptions.get(frame.event)
		if (!subscription) {
			return
		}
		for (const entry of [...subscription.handlers]) {
			try {
				entry.handler(frame.payload)
			} catch (error) {
				console.error(`bridge: handler for ${frame.event} failed`, error)
			}
		}
	}
	transport?.setEventSink(dispatch)

	// The first handler for a name subscribes the page on the native side and
	// the removal of the last one unsubscribes it; handlers in between share
	// that subscription.
	async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
		const entry = { handler: handler as EventHandler<unknown> }
		let subscription = subscriptions.get(event)
		if (!subscription) {
			subscription = {
				handlers: new Set(),
				subscribed: invoke<void>('plugin:event|listen', { event }),
			}
			subscriptions.set(event, subscription)
		}
		subscription.handlers.add(entry)
		try {
			await subscription.subscribed
		} catch (error) {
			drop(event, subscription, entry, false)
			throw error
		}
		let removed = false
		return () => {
			if (!removed) {
				removed = true
				drop(event, subscription, entry, true)
			}
		}
	}

	function drop(event: string, subscription: Subscription, entry: { handler: EventHandler<unknown> }, unsubscribe: boolean): void {
		subscription.handlers.delete(entry)
		if (subscription.handlers.size > 0 || subscriptions.get(event) !== subscription) {
			return
		}
		subscriptions.delete(event)
		if (unsubscribe) {
			// Like the framework's unlisten: started, not awaited.
			invoke('plugin:event|unlisten', { event }).catch(error => {
				console.warn(`bridge: unlisten ${event} failed`, error)
			})
		}
	}

	function windowCommand(name: string, args?: CommandArgs): Promise<void> {
		return invoke<unknown>(`plugin:window|${name}`, args).then(() => undefined)
	}

	const appWindow: AppWindow = {
		show: () => windowCommand('show'),
		hide: () => windowCommand('hide'),
		setFocus: () => windowCommand('set_focus'),
		minimize: () => windowCommand('minimize'),
		unminimize: () => windowCommand('unminimize'),
		toggleMaximize: () => windowCommand('toggle_maximize'),
		close: () => windowCommand('close'),
		center: () => windowCommand('center'),
		setSize: (width, height) => windowCommand('set_size', { width, height }),
		setMinSize: (width, height) => windowCommand('set_min_size', { width, height }),
		setResizable: value => windowCommand('set_resizable', { value }),
		startDragging: () => windowCommand('start_dragging'),
		setAlwaysOnTop: value => windowCommand('set_always_on_top', { value }),
		isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
		unmaximize: () => windowCommand('unmaximize'),
	}

	return {
		invoke,
		listen,
		currentWindow: () => appWindow,
		getName: () => invoke<string>('plugin:app|name'),
		connection: () => transport ? transport.ready : Promise.reject(new Error('bridge unavailable')),
		onDisconnect: callback => transport?.onClose(callback),
	}
}
