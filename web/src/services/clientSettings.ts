import { facilities } from '@/bridge/host'
import { memorySettings } from '@/bridge/memorySettings'
import { SettingRejected } from '@/domain/settings/rules'
import { plainCopy } from '@/domain/plainCopy'
import { bridge } from './bridge'
import { noteRevision, type StateDocument } from './stateDocuments'

// The client settings: a JSON key/value store kept by the native side. In a
// plain browser an in-memory map stands in for it (nothing survives a
// reload). Reads apply an acceptance rule; an invalid stored value is an
// error ("error.preferencesNotSaved"), never silently replaced. Every set is
// a change every page hears of (the user's rule sets are a document of
// their own); `basis` names the revision of it the page showed.

export interface ClientSettings {
	get(key: string): Promise<unknown>
	set(key: string, value: unknown, basis?: number): Promise<void>
}

// The document a setting belongs to, as the native side counts it.
export function settingDocument(key: string): StateDocument {
	return key === 'customRuleSets' ? 'ruleSets' : key === 'activeSubscriptionId' ? 'subscriptions' : 'settings'
}

function desktopSettings(): ClientSettings {
	return {
		get: async key => (await bridge()).settings.get(key),
		set: async (key, value, basis) => {
			const answer = await (await bridge()).settings.set(key, value, basis)
			if (typeof answer?.revision === 'number') {
				noteRevision(settingDocument(key), answer.revision)
			}
		},
	}
}

function browserSettings(): ClientSettings {
	return {
		get: key => Promise.resolve(memorySettings.has(key) ? plainCopy(memorySettings.get(key)) : null),
		set: (key, value) => {
			memorySettings.set(key, plainCopy(value))
			return Promise.resolve()
		},
	}
}

const accessor: ClientSettings = facilities.settings ? desktopSettings() : browserSettings()

export function clientSettings(): ClientSettings {
	return accessor
}

export type Rule<T> = (value: unknown) => T

function localStorageOrNull(): Storage | null {
	try {
		return globalThis.localStorage ?? null
	} catch {
		return null
	}
}

function removeLegacy(key: string | undefined): void {
	if (key) {
		try {
			localStorageOrNull()?.removeItem(key)
		} catch {
			// Nothing to clean up then.
		}
	}
}

export interface Legacy<T> {
	key: string
	parse: (text: string) => T | undefined
}

function isPresent(value: unknown): boolean {
	return value !== null && value !== undefined
}

export async function loadClientSetting<T>(key: string, fallback: T, rule: Rule<T>, legacy?: Legacy<T>): Promise<T> {
	const settings = clientSettings()
	const stored = await settings.get(key)
	if (isPresent(stored)) {
		const accepted = rule(stored)
		removeLegacy(legacy?.key)
		return accepted
	}
	if (!legacy || !facilities.settings) {
		return fallback
	}
	let text: string | null
	try {
		text = localStorageOrNull()?.getItem(legacy.key) ?? null
	} catch {
		text = null
	}
	const parsed = text === null ? undefined : legacy.parse(text)
	if (parsed === undefined) {
		return fallback
	}
	await settings.set(key, parsed)
	const readBack = rule(await settings.get(key))
	if (JSON.stringify(readBack) !== JSON.stringify(parsed)) {
		throw new SettingRejected()
	}
	removeLegacy(legacy.key)
	return readBack
}

// Writes `value` in place of a stored list whose `unusable` entries it
// leaves out: the native side keeps those beside the settings file first
// and answers where, as {count, file} (nothing is written when it cannot
// keep them). In a plain browser nothing outlives the page, so nothing is
// kept.
export async function replaceSettingWithoutUnusable(key: string, value: unknown, unusable: unknown[]): Promise<unknown> {
	if (!facilities.settings) {
		memorySettings.set(key, plainCopy(value))
		return null
	}
	const answer = await (await bridge()).settings.set(key, value, undefined, unusable)
	if (typeof answer?.revision === 'number') {
		noteRevision(settingDocument(key), answer.revision)
	}
	return answer?.setAside ?? null
}

export async function saveClientSetting(key: string, value: unknown, legacyKey?: string, basis?: number): Promise<void> {
	await clientSettings().set(key, value, basis)
	removeLegacy(legacyKey)
}

// Whether the client settings can be used this run: set by the preferences
// step, shared by the start-up reads and `persistSetting`.
let usable: boolean | undefined

export function setSettingsUsable(value: boolean): void {
	usable = value
}

export function settingsUsable(): boolean | undefined {
	return usable
}

export interface LoadOptions {
	// The parts of a stored value that `rule` accepts but leaves out: they
	// are kept beside the settings file before the value without them is
	// written back, so the next save cannot lose them unseen.
	unusable?: (stored: unknown) => unknown[]
	// Told where the native side kept what this page could not use.
	onSetAside?: (answer: unknown) => void
}

export async function loadSettingOrDefault<T>(key: string, fallback: T, rule: Rule<T>, options: LoadOptions = {}): Promise<T> {
	if (usable === false) {
		return fallback
	}
	let stored: unknown
	try {
		stored = await clientSettings().get(key)
	} catch {
		usable = false
		return fallback
	}
	let refused: unknown[] = []
	if (isPresent(stored)) {
		let read: { value: T } | undefined
		try {
			read = { value: rule(stored) }
			usable = true
		} catch {
			// Invalid: replaced by the default below, once it is kept beside
			// the settings file.
			refused = [stored]
		}
		if (read !== undefined) {
			const left = options.unusable?.(stored) ?? []
			if (left.length > 0) {
				try {
					const kept = await replaceSettingWithoutUnusable(key, read.value, left)
					options.onSetAside?.(kept)
				} catch {
					// Not kept: the stored value stays as it is, what was left
					// out with it.
				}
			}
			return read.value
		}
	}
	try {
		if (refused.length > 0) {
			const kept = await replaceSettingWithoutUnusable(key, fallback, refused)
			options.onSetAside?.(kept)
		} else {
			await clientSettings().set(key, fallback)
		}
		usable = true
	} catch {
		usable = false
	}
	return fallback
}

export async function persistSetting(key: string, value: unknown): Promise<void> {
	if (usable === false) {
		throw new SettingRejected()
	}
	try {
		await clientSettings().set(key, value)
		usable = true
	} catch (error) {
		usable = false
		throw error
	}
}
