import { formatDecimal, unitText } from '@/domain/format'

// Keeps the native tray menu in step with the front end: snapshots are sent
// one after another; an answer of false schedules one retry 200 ms later;
// nothing is sent after `stop`.

export interface TrayNode {
	id: string
	name: string
	enabled: boolean
}

export interface TraySnapshot {
	showTraySpeed: boolean
	labels: Record<string, string>
	mode: string
	route: string
	node: string
	selected: string
	profile: string
	nodes: TrayNode[]
	ready: boolean
	busy: boolean
}

export const TRAY_RETRY_MS = 200

export const TRAY_LABELS: Record<string, string> = {
	'open': 'tray.open',
	'system': 'tray.system',
	'tun': 'tray.tun',
	'route-title': 'tray.routeTitle',
	'global': 'tray.global',
	'rule': 'tray.rule',
	'direct': 'connections.direct',
	'profile': 'tray.profile',
	'node-list': 'tray.nodeList',
	'connect': 'tray.connect',
	'disconnect': 'tray.disconnect',
	'more': 'tray.more',
	'sub': 'tray.subscriptions',
	'settings': 'tray.settings',
	'help': 'tray.help',
	'quit': 'tray.quit',
	'connected': 'tray.connected',
	'reconnecting': 'status.reconnecting',
	'reconnect-attempt': 'status.reconnectAttempt',
	'core-failing': 'status.coreFailingRestart',
	'node-silent': 'status.nodeNotAnswering',
	'failed': 'tray.failed',
	'idle': 'tray.idle',
}

const SPEED_UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

// The menu's texts in the page's language, by the menu's ids. A text with
// placeholders keeps them ("{attempt}"): the native side fills them in as
// the connection moves, also while no page is there to send a snapshot.
// The speed line's units come from the pages' own unit table, so the tray
// writes "КБ/с" where the pages do, and its decimal mark ("1,5").
export function trayLabels(translate: (key: string) => string, locale = 'en'): Record<string, string> {
	return {
		...Object.fromEntries(Object.entries(TRAY_LABELS).map(([id, key]) => [id, translate(key)])),
		...Object.fromEntries(SPEED_UNITS.map(unit => [`speed-${unit.toLowerCase()}`, unitText(unit, locale, true)])),
		// What stands between the digits of the pages' own "1.5".
		'speed-decimal': formatDecimal(1.5, locale).slice(1, -1),
	}
}

export interface TraySyncOptions {
	enabled: boolean
	build(): TraySnapshot
	send(snapshot: TraySnapshot): Promise<boolean>
	onError(error: unknown): void
}

export function createTraySync(options: TraySyncOptions) {
	let running = false
	let chain: Promise<void> = Promise.resolve()
	let retry: ReturnType<typeof setTimeout> | null = null

	function sync(): Promise<void> {
		if (!options.enabled || !running) {
			return chain
		}
		chain = chain.then(async () => {
			if (!running) {
				return
			}
			try {
				const taken = await options.send(options.build())
				if (!taken && retry === null && running) {
					retry = setTimeout(() => {
						retry = null
						void sync()
					}, TRAY_RETRY_MS)
				}
			} catch (error) {
				options.onError(error)
			}
		})
		return chain
	}

	return {
		sync,
		start(): void {
			running = true
		},
		stop(): void {
			running = false
			if (retry !== null) {
				clearTimeout(retry)
				retry = null
			}
		},
	}
}
