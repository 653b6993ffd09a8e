// Pure rules of the settings page: the test-concurrency correction, the LAN
// address row's port, and the global shortcuts' display and recording.

export const DEFAULT_TEST_CONCURRENCY = 16

// What the test-concurrency field keeps: 0, an empty entry or no number
// gives 16; anything else is rounded and kept within 1..64.
export function correctConcurrency(entry: string | number): number {
	const text = typeof entry === 'number' ? String(entry) : entry.trim()
	const value = text === '' ? Number.NaN : Number(text)
	if (!Number.isFinite(value) || value === 0) {
		return DEFAULT_TEST_CONCURRENCY
	}
	return Math.min(64, Math.max(1, Math.round(value)))
}

// The LAN address row's port: digits only (after trimming), 1024..65535.
export function lanPortValid(text: string): boolean {
	const trimmed = text.trim()
	if (!/^\d+$/.test(trimmed)) {
		return false
	}
	const port = Number(trimmed)
	return port >= 1024 && port <= 65535
}

export function lanAddressText(ip: string, port: string): string {
	if (!lanPortValid(port)) {
		return ip
	}
	const host = ip.includes(':') ? `[${ip}]` : ip
	return `${host}:${Number(port.trim())}`
}

export interface ShortcutConfig {
	enabled: boolean
	showWindow: string
	toggleConnection: string
	toggleRoute: string
}

export type ShortcutAction = 'showWindow' | 'toggleConnection' | 'toggleRoute'

export const SHORTCUT_ACTIONS: readonly { action: ShortcutAction, label: string }[] = [
	{ action: 'showWindow', label: 'shortcuts.showHideWindow' },
	{ action: 'toggleConnection', label: 'shortcuts.connectDisconnect' },
	{ action: 'toggleRoute', label: 'shortcuts.switchRuleGlobalMode' },
]

export function defaultShortcutConfig(): ShortcutConfig {
	return {
		enabled: false,
		showWindow: 'CommandOrControl+Shift+A',
		toggleConnection: 'CommandOrControl+Shift+X',
		toggleRoute: 'CommandOrControl+Shift+M',
	}
}

// "CommandOrControl+Shift+KeyA" reads "Ctrl + Shift + A" (on macOS the
// command, option and command marks). The Super key is "Super", as Linux
// desktops call it.
export function shortcutDisplay(binding: string, isMac = false): string {
	if (!binding) {
		return ''
	}
	return binding.split('+').map(part => {
		switch (part) {
		case 'CommandOrControl': return isMac ? '⌘' : 'Ctrl'
		case 'Control': return 'Ctrl'
		case 'Super': return isMac ? '⌘' : 'Super'
		case 'Alt': return isMac ? '⌥' : 'Alt'
		default: return part.replace(/^(Key|Digit)/, '')
		}
	}).join(' + ')
}

export interface RecordedKey {
	code: string
	key: string
	ctrlKey: boolean
	altKey: boolean
	shiftKey: boolean
	metaKey: boolean
}

// What one key press in a recording field does: Tab is left to the
// browser; Escape ends the recording; Backspace or Delete without Ctrl, Alt
// or Super clears the binding; a letter, digit or F1..F12 with at
// least one of those forms a binding; anything else is ignored.
export type RecordStep =
	| { kind: 'pass' }
	| { kind: 'ignore' }
	| { kind: 'end' }
	| { kind: 'clear' }
	| { kind: 'set', binding: string }

const BINDABLE = /^(Key[A-Z]|Digit[0-9]|F([1-9]|1[0-2]))$/

export function recordShortcutKey(event: RecordedKey): RecordStep {
	if (event.key === 'Tab') {
		return { kind: 'pass' }
	}
	if (event.key === 'Escape') {
		return { kind: 'end' }
	}
	const primary = event.ctrlKey || event.altKey || event.metaKey
	if ((event.key === 'Backspace' || event.key === 'Delete') && !primary) {
		return { kind: 'clear' }
	}
	if (!primary || !BINDABLE.test(event.code)) {
		return { kind: 'ignore' }
	}
	const parts: string[] = []
	if (event.ctrlKey) parts.push('Control')
	if (event.altKey) parts.push('Alt')
	if (event.shiftKey) parts.push('Shift')
	if (event.metaKey) parts.push('Super')
	parts.push(event.code)
	return { kind: 'set', binding: parts.join('+') }
}
