import { shallowRef } from 'vue'

import { facilities } from '@/bridge/host'
import { bridge } from './bridge'

// In-app notices (one at a time) and desktop notifications, with repeats of
// the same notice within 3 s dropped. A notice that must be read (what an
// import left out) stands as long as an error and is not replaced by a later
// info notice (the "Using ..." line that follows an import at once): that
// one still reaches the desktop and the activity log. An in-app notice is
// for a page on screen: the desktop window keeps its page a while when it
// hides it (closed to the tray, minimised), and a notice made meanwhile, or
// left up when it went, would greet the user as old news over the page they
// came back to.

export type NoticeKind = 'info' | 'success' | 'error'

// A button of an in-app notice: what the notice offers to do about what it
// says. Choosing it runs `run` and dismisses the notice.
export interface NoticeAction {
	label: string
	run: () => void
}

export interface Notice {
	key?: string
	kind?: NoticeKind
	title?: string
	body: string
	nativeBody?: string
	toast?: boolean
	native?: boolean
	stays?: boolean
	// Shown as long as an error, so that there is time to choose one.
	actions?: NoticeAction[]
}

export interface ShownNotice {
	id: number
	kind: NoticeKind
	title?: string
	body: string
	stays?: boolean
	actions?: NoticeAction[]
}

export type ShowResult = 'duplicate' | 'in-app' | 'permission-denied' | 'sent' | 'failed'

export const DUPLICATE_WINDOW_MS = 3000
export const ERROR_NOTICE_MS = 8000
export const NOTICE_MS = 5000

export interface NotifierHost {
	now(): number
	permissionState(): NotificationPermission | 'unknown'
	requestPermission(): Promise<NotificationPermission>
	send(title: string, body: string): Promise<void>
	native: boolean
	// Whether the page is on screen, and a call for each change.
	onScreen(): boolean
	watchScreen(listener: (onScreen: boolean) => void): void
}

function pageOnScreen(): boolean {
	return typeof document === 'undefined' || document.visibilityState !== 'hidden'
}

function defaultHost(): NotifierHost {
	return {
		now: () => Date.now(),
		permissionState: () => typeof Notification === 'undefined' ? 'unknown' : Notification.permission,
		requestPermission: () => typeof Notification === 'undefined'
			? Promise.resolve('denied')
			: Notification.requestPermission(),
		send: async (title, body) => {
			await (await bridge()).desktop.notify(title, body)
		},
		native: facilities.desktop,
		onScreen: pageOnScreen,
		watchScreen: listener => {
			if (typeof document !== 'undefined') {
				document.addEventListener('visibilitychange', () => listener(pageOnScreen()))
			}
		},
	}
}

export function createNotifier(host: NotifierHost = defaultHost()) {
	const current = shallowRef<ShownNotice | null>(null)
	const recent = new Map<string, number>()
	let enabled = false
	let nextId = 1
	let timer: ReturnType<typeof setTimeout> | null = null
	let request: Promise<boolean> | null = null
	let requested = false

	function dismissNotice(): void {
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
		current.value = null
	}

	// Read by the notice's host: a page going off screen drops its notice at
	// once, since no frame of a fade would be drawn there.
	const onScreen = shallowRef(host.onScreen())
	host.watchScreen(shown => {
		onScreen.value = shown
		if (!shown) {
			dismissNotice()
		}
	})

	async function permission(ask: boolean): Promise<boolean> {
		if (!host.native) {
			return false
		}
		try {
			if (host.permissionState() === 'granted') {
				return true
			}
			if (request) {
				return await request
			}
			if (!ask || requested) {
				return false
			}
			requested = true
			request = host.requestPermission().then(answer => answer === 'granted', () => false)
			return await request
		} catch {
			return false
		}
	}

	async function show(notice: Notice): Promise<ShowResult> {
		const kind = notice.kind ?? 'info'
		const key = notice.key ?? [kind, notice.title ?? '', notice.body].join(':')
		const now = host.now()
		const last = recent.get(key)
		if (last !== undefined && now - last < DUPLICATE_WINDOW_MS) {
			return 'duplicate'
		}
		recent.set(key, now)
		for (const [other, at] of recent) {
			if (now - at >= DUPLICATE_WINDOW_MS) {
				recent.delete(other)
			}
		}
		// An error, and a notice that must be read, stand against later info
		// notices (a status line that follows the failure it explains).
		const standing = current.value?.stays === true || current.value?.kind === 'error'
		// A failure that says where something was kept goes with others of the
		// same cause (a full disk refuses every write at once): a plain one
		// that only repeats part of it leaves it up.
		const repeats = current.value?.kind === 'error' && kind === 'error' && notice.body !== ''
			&& current.value.body !== notice.body && current.value.body.includes(notice.body)
		const kept = (standing && kind === 'info' && notice.stays !== true) || repeats
		// A notice that offers something stays up long enough to take it.
		const offers = (notice.actions?.length ?? 0) > 0
		if (notice.toast !== false && !kept && host.onScreen()) {
			dismissNotice()
			current.value = {
				id: nextId++, kind, title: notice.title, body: notice.body, ...(notice.stays ? { stays: true } : {}),
				...(offers ? { actions: notice.actions } : {}),
			}
			timer = setTimeout(dismissNotice, kind === 'error' || notice.stays || offers ? ERROR_NOTICE_MS : NOTICE_MS)
		}
		if (notice.native !== true || !enabled) {
			return 'in-app'
		}
		if (!await permission(false)) {
			return 'permission-denied'
		}
		try {
			await host.send(notice.title ?? 'Quenmoor', notice.nativeBody ?? notice.body)
			return 'sent'
		} catch {
			return 'failed'
		}
	}

	return {
		current,
		onScreen,
		show,
		dismissNotice,
		permission,
		setEnabled: (value: boolean) => {
			enabled = value
		},
		enabled: () => enabled,
		async prepareNotifications(): Promise<void> {
			if (enabled) {
				await permission(true)
			}
		},
	}
}

export type Notifier = ReturnType<typeof createNotifier>

export const notifier = createNotifier()
