// Page-only state that must outlive the page itself: the desktop window lets
// its page go while it stays hidden and loads it anew when shown, and a
// reload does the same. Inside the desktop window the native side names the
// client's run (window.__QUENMOOR_INTERNALS__.run) and the state goes to
// local storage, taken back only by a page of the same run, so a restart
// starts clean. A browser tab has no run name; its session storage already
// lives exactly as long as the tab.

export const PAGE_STATE_PREFIX = 'velmora.page.'

interface Kept {
	run: string
	value: unknown
}

function runName(): string | null {
	const internals = (globalThis as { __QUENMOOR_INTERNALS__?: { run?: unknown } }).__QUENMOOR_INTERNALS__
	return typeof internals?.run === 'string' ? internals.run : null
}

function storage(): Storage | null {
	try {
		return (runName() === null ? globalThis.sessionStorage : globalThis.localStorage) ?? null
	} catch {
		return null
	}
}

// The value kept under `key` by a page of this run, or undefined.
export function readPageState(key: string): unknown {
	try {
		const text = storage()?.getItem(PAGE_STATE_PREFIX + key)
		const kept = text ? JSON.parse(text) as Partial<Kept> | null : null
		return kept && kept.run === (runName() ?? '') ? kept.value : undefined
	} catch {
		return undefined
	}
}

export function writePageState(key: string, value: unknown): void {
	const kept: Kept = { run: runName() ?? '', value }
	try {
		storage()?.setItem(PAGE_STATE_PREFIX + key, JSON.stringify(kept))
	} catch {
		// A full or unavailable storage keeps the state with the page only.
	}
}
