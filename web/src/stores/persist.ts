import type { PiniaPluginContext, StateTree } from 'pinia'
import { watch } from 'vue'

// Stores that persist write a chosen subset of their state to the web
// view's local storage under "velmora." + their id, after every change of
// one of those fields, and restore it when first created. `restore`
// receives the parsed record and answers the fields it accepts; an
// unreadable record leaves the defaults.
// A store whose id changed names its `formerId`: a record kept under that
// id is read when the new id has none, and is moved to the new id.
// A record the store cannot take whole (text that is not a record, a field
// `restore` refuses) is written over at the next change; its text is first
// kept under the same key plus SET_ASIDE_SUFFIX (the newest such text
// replaces an older one), so what the user had survives a hand edit or a
// version that wrote it differently.

export interface PersistOptions {
	pick: readonly string[]
	restore?: (saved: Record<string, unknown>) => Record<string, unknown>
	formerId?: string
}

declare module 'pinia' {
	// eslint-disable-next-line @typescript-eslint/no-unused-vars
	export interface DefineStoreOptionsBase<S extends StateTree, Store> {
		persist?: PersistOptions
	}
}

export const STORAGE_PREFIX = 'velmora.'
export const SET_ASIDE_SUFFIX = '.setAside'

function storage(): Storage | null {
	try {
		return globalThis.localStorage ?? null
	} catch {
		return null
	}
}

function storedText(id: string): string | null {
	try {
		return storage()?.getItem(STORAGE_PREFIX + id) ?? null
	} catch {
		return null
	}
}

function parseRecord(text: string | null): Record<string, unknown> | null {
	try {
		const parsed: unknown = text ? JSON.parse(text) : null
		return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? parsed as Record<string, unknown> : null
	} catch {
		return null
	}
}

export function readStored(id: string): Record<string, unknown> | null {
	return parseRecord(storedText(id))
}

function keepAside(id: string, text: string): void {
	try {
		storage()?.setItem(STORAGE_PREFIX + id + SET_ASIDE_SUFFIX, text)
	} catch {
		// A full storage keeps nothing more; the record itself is still there.
	}
}

function write(id: string, record: Record<string, unknown>): void {
	try {
		storage()?.setItem(STORAGE_PREFIX + id, JSON.stringify(record))
	} catch {
		// A full or unavailable storage keeps the state in memory only.
	}
}

function remove(id: string): void {
	try {
		storage()?.removeItem(STORAGE_PREFIX + id)
	} catch {
		// Nothing to remove then.
	}
}

export function persistPlugin({ store, options }: PiniaPluginContext): void {
	const persist = options.persist
	if (!persist) {
		return
	}
	const pickedState = (state: Record<string, unknown>) => Object.fromEntries(persist.pick.map(key => [key, state[key]]))
	const ownText = storedText(store.$id)
	let saved = parseRecord(ownText)
	if (ownText && !saved) {
		keepAside(store.$id, ownText)
	}
	const formerText = persist.formerId === undefined ? null : storedText(persist.formerId)
	const former = parseRecord(formerText)
	const readText = saved ? ownText : formerText
	saved ??= former
	if (saved) {
		const picked = Object.fromEntries(persist.pick.filter(key => key in saved).map(key => [key, saved[key]]))
		const accepted = persist.restore ? persist.restore(picked) : picked
		if (readText && Object.keys(picked).some(key => !(key in accepted))) {
			keepAside(store.$id, readText)
		}
		store.$patch(state => {
			for (const [key, value] of Object.entries(accepted)) {
				if (persist.pick.includes(key)) {
					(state as Record<string, unknown>)[key] = value
				}
			}
		})
	}
	if (former !== null && persist.formerId !== undefined) {
		write(store.$id, pickedState(store.$state as Record<string, unknown>))
		remove(persist.formerId)
	}
	// Only the kept fields are watched: a watch of the whole state would walk
	// all of it at the store's creation (before the first paint) and again,
	// with a write, at each change of fields that are never kept. The plugin
	// runs in the store's own scope, which ends the watch with the store.
	watch(() => pickedState(store.$state as Record<string, unknown>), record => {
		write(store.$id, record)
	}, { deep: true, flush: 'sync' })
}
