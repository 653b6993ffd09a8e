import type { PiniaPluginContext, StateTree } from 'pinia'

// Stores that persist write a chosen subset of their state to the web
// view's local storage under "velmora." + their id, after every change, and
// restore it when first created. `restore` receives the parsed record and
// answers the fields it accepts; an unreadable record leaves the defaults.

export interface PersistOptions {
	pick: readonly string[]
	restore?: (saved: Record<string, unknown>) => Record<string, unknown>
}

declare module 'pinia' {
	// eslint-disable-next-line @typescript-eslint/no-unused-vars
	export interface DefineStoreOptionsBase<S extends StateTree, Store> {
		persist?: PersistOptions
	}
}

export const STORAGE_PREFIX = 'velmora.'

function storage(): Storage | null {
	try {
		return globalThis.localStorage ?? null
	} catch {
		return null
	}
}

export function readStored(id: string): Record<string, unknown> | null {
	try {
		const text = storage()?.getItem(STORAGE_PREFIX + id)
		const parsed: unknown = text ? JSON.parse(text) : null
		return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? parsed as Record<string, unknown> : null
	} catch {
		return null
	}
}

export function persistPlugin({ store, options }: PiniaPluginContext): void {
	const persist = options.persist
	if (!persist) {
		return
	}
	const saved = readStored(store.$id)
	if (saved) {
		const picked = Object.fromEntries(persist.pick.filter(key => key in saved).map(key => [key, saved[key]]))
		const accepted = persist.restore ? persist.restore(picked) : picked
		store.$patch(state => {
			for (const [key, value] of Object.entries(accepted)) {
				if (persist.pick.includes(key)) {
					(state as Record<string, unknown>)[key] = value
				}
			}
		})
	}
	store.$subscribe((_mutation, state) => {
		const record = Object.fromEntries(persist.pick.map(key => [key, (state as Record<string, unknown>)[key]]))
		try {
			storage()?.setItem(STORAGE_PREFIX + store.$id, JSON.stringify(record))
		} catch {
			// A full or unavailable storage keeps the state in memory only.
		}
	}, { detached: true, flush: 'sync' })
}
