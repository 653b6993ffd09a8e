import type { PiniaPluginContext, StateTree, StoreGeneric } from 'pinia'
import { watch } from 'vue'

import { clientSettings } from '@/services/clientSettings'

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
//
// A store that names a client `setting` is owned by the client, not by the
// page: the record lives in that client setting, which every page reads
// and hears of, and which outlives a restart (a headless client's pages
// get another origin, so another local storage, at every start). The local
// record is then only the copy the page paints its first frame with. Once
// the client settings can be read (`attachClientSettings`), the client's
// record replaces the copy; when the client has none yet, the page's own
// record (an earlier version kept it only here) is stored there, once:
// after that the client's record wins on every page. Each later change is
// written to both; a change another page stored is read again on its
// announcement (`reloadClientSetting`) and shown here, without being
// written back.

export interface PersistOptions {
	pick: readonly string[]
	restore?: (saved: Record<string, unknown>) => Record<string, unknown>
	formerId?: string
	// The client setting that owns the record.
	setting?: string
	// Called after a record the client holds was shown in the store (at the
	// attach, and for another page's change), so that what the store feeds
	// follows it.
	adopted?: (store: StoreGeneric) => void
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

// The JSON text of `value` with every record's keys in order: the client
// answers a record with its keys sorted, and a record equal to what it
// holds must read as equal.
function canonicalText(value: unknown): string {
	return JSON.stringify(value, (_key, member: unknown) => typeof member === 'object' && member !== null && !Array.isArray(member)
		? Object.fromEntries(Object.entries(member as Record<string, unknown>).sort(([a], [b]) => a < b ? -1 : a > b ? 1 : 0))
		: member)
}

// A store whose record a client setting owns, with what this page knows
// of that setting.
interface Owned {
	store: StoreGeneric
	persist: PersistOptions & { setting: string }
	// False until the client's record was read: nothing is written there
	// before, so a page's stale copy never replaces it.
	attached: boolean
	// The text of the record the client holds as far as this page knows;
	// null: none, or unknown after a failed write.
	clientText: string | null
	// The page had a record of its own, or the store changed before the
	// attach (a migrated preferences record): what the attach stores when
	// the client has none.
	ownRecord: boolean
	// True while a record the client holds is put into the store.
	showing: boolean
	writing: Promise<void> | null
	wanted: Record<string, unknown> | null
	// A read was left out while this page's write ran: it runs after it.
	stale: boolean
}

const owned = new Map<string, Owned>()
let reportFailure: (error: unknown) => void = () => undefined

// Where a failed write of a client setting is told (the app layer shows it).
export function onClientSettingFailure(report: (error: unknown) => void): void {
	reportFailure = report
}

function pickedOf(entry: Owned): Record<string, unknown> {
	const state = entry.store.$state as Record<string, unknown>
	return Object.fromEntries(entry.persist.pick.map(key => [key, state[key]]))
}

// One write in flight per setting; the newest record waiting goes next, so
// the client ends with the last change whatever order the calls finish in.
function writeToClient(entry: Owned, record: Record<string, unknown>): void {
	const text = canonicalText(record)
	entry.wanted = JSON.parse(text) as Record<string, unknown>
	entry.clientText = text
	if (entry.writing !== null) {
		return
	}
	entry.writing = (async () => {
		while (entry.wanted !== null) {
			const next = entry.wanted
			entry.wanted = null
			try {
				await clientSettings().set(entry.persist.setting, next)
			} catch (error) {
				entry.clientText = null
				reportFailure(error)
			}
		}
		entry.writing = null
		if (entry.stale) {
			void readClientRecord(entry).catch(() => undefined)
		}
	})()
}

// Puts the record the client holds into the store; answers whether the
// store showed something else before.
function showClientRecord(entry: Owned, value: unknown): boolean {
	if (typeof value !== 'object' || value === null || Array.isArray(value)) {
		return false
	}
	const saved = value as Record<string, unknown>
	const picked = Object.fromEntries(entry.persist.pick.filter(key => key in saved).map(key => [key, saved[key]]))
	const accepted = entry.persist.restore ? entry.persist.restore(picked) : picked
	const before = canonicalText(pickedOf(entry))
	entry.showing = true
	try {
		entry.store.$patch(state => {
			for (const [key, value] of Object.entries(accepted)) {
				if (entry.persist.pick.includes(key)) {
					(state as Record<string, unknown>)[key] = value
				}
			}
		})
	} finally {
		entry.showing = false
	}
	const after = pickedOf(entry)
	entry.clientText = canonicalText(after)
	write(entry.store.$id, after)
	return canonicalText(after) !== before
}

// A read that meets this page's own write in flight waits for it: what it
// would show may be older than that write.
async function readClientRecord(entry: Owned): Promise<void> {
	entry.stale = false
	if (entry.writing !== null) {
		entry.stale = true
		return
	}
	const value = await clientSettings().get(entry.persist.setting)
	if (entry.writing !== null) {
		entry.stale = true
		return
	}
	if (value === null || value === undefined) {
		entry.clientText = null
		return
	}
	if (showClientRecord(entry, value)) {
		entry.persist.adopted?.(entry.store)
	}
}

// Reads every owned record from the client and shows it; a record the
// client does not hold yet is the page's own one, stored there now. A
// setting that cannot be read leaves its store on the page's copy, and is
// tried again at the next start.
export async function attachClientSettings(): Promise<void> {
	// A store the client cannot read fails every read alike: said once.
	const failures: unknown[] = []
	await Promise.all([...owned.values()].map(async entry => {
		try {
			const value = await clientSettings().get(entry.persist.setting)
			entry.attached = true
			if (value === null || value === undefined) {
				entry.clientText = null
				if (entry.ownRecord) {
					writeToClient(entry, pickedOf(entry))
				}
			} else {
				showClientRecord(entry, value)
				entry.persist.adopted?.(entry.store)
			}
		} catch (error) {
			failures.push(error)
		}
	}))
	if (failures.length > 0) {
		reportFailure(failures[0])
	}
}

// The client settings the stores own.
export function ownedSettings(): string[] {
	return [...owned.keys()]
}

// Another page changed `key`: a store that owns it shows the client's
// record. Answers whether a store owns it.
export async function reloadClientSetting(key: string): Promise<boolean> {
	const entry = owned.get(key)
	if (!entry) {
		return false
	}
	if (entry.attached) {
		await readClientRecord(entry)
	}
	return true
}

// Before something is built from the stores (a connect): every owned
// record as the client holds it now, so that what runs is what every page
// shows even when an announcement is still on its way.
export async function refreshClientSettings(): Promise<void> {
	// One that cannot be read leaves the page's copy, which was the
	// client's record when it was last heard of.
	await Promise.all([...owned.values()].filter(entry => entry.attached).map(entry => readClientRecord(entry).catch(() => undefined)))
}

// A test starts afresh: nothing is owned any more.
export function forgetClientSettings(): void {
	owned.clear()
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
	const setting = persist.setting
	const entry: Owned | undefined = setting === undefined ? undefined : {
		store: store as StoreGeneric,
		persist: { ...persist, setting },
		attached: false,
		clientText: null,
		ownRecord: saved !== null,
		showing: false,
		writing: null,
		wanted: null,
		stale: false,
	}
	if (entry && setting !== undefined) {
		owned.set(setting, entry)
	}
	watch(() => pickedState(store.$state as Record<string, unknown>), record => {
		write(store.$id, record)
		if (!entry || entry.showing) {
			return
		}
		if (!entry.attached) {
			entry.ownRecord = true
		} else if (canonicalText(record) !== entry.clientText) {
			writeToClient(entry, record)
		}
	}, { deep: true, flush: 'sync' })
}
