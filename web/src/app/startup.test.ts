import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { keyWithValues, literal, serializeMessage } from '@/domain/i18n/message'
import { restoreKeptBodies } from '@/domain/subscription/keptBodies'
import { settingsUsable } from '@/services/clientSettings'
import { notifier } from '@/services/notifier'
import { type BootstrapHooks, preferencesStep, runBootstrap } from './startup'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { useWindowStore } from '@/stores/window'

// The client settings this page keeps (a plain page's own map), holding
// `initial` only.
function memoryStore(initial: Record<string, unknown> = {}): { values: Map<string, unknown> } {
	memorySettings.clear()
	for (const [key, value] of Object.entries(initial)) {
		memorySettings.set(key, value)
	}
	return { values: memorySettings }
}

const hooks = { applyPreferences: vi.fn() } as unknown as BootstrapHooks

describe('the preferences step of the start-up', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		localStorage.clear()
	})

	it('a first start migrates nothing, marks the migration done and opens at the default size', async () => {
		const settings = memoryStore()
		const outcome = await preferencesStep(hooks)
		expect(outcome).toEqual({ migratedBefore: false, recordTaken: false })
		expect(settings.values.get('velmora.prefs.migrated')).toBe(true)
		expect(settings.values.get('mainWindow')).toEqual({ width: 980, height: 760, defaultWidth: 980 })
		expect(settingsUsable()).toBe(true)
	})

	it('moves a legacy record into client settings without its secrets and removes the local key', async () => {
		const settings = memoryStore()
		localStorage.setItem('velmora.preferences.v1', JSON.stringify({
			version: 1, locale: 'zh-CN', probeConcurrency: 100, theme: 'blue', password: 'hunter2', routeMode: 'global',
		}))
		const outcome = await preferencesStep(hooks)
		expect(outcome.recordTaken).toBe(true)
		const stored = settings.values.get('preferences') as Record<string, unknown>
		expect(stored).toMatchObject({ version: 1, locale: 'zh-CN', probeConcurrency: 64, theme: 'system', routeMode: 'global' })
		expect(stored).not.toHaveProperty('password')
		expect(localStorage.getItem('velmora.preferences.v1')).toBeNull()
		expect(useI18nStore().locale).toBe('zh-CN')
	})

	it('leaves a version-2 legacy record where it is and still marks the migration done', async () => {
		const settings = memoryStore()
		localStorage.setItem('velmora.preferences.v1', JSON.stringify({ version: 2 }))
		await preferencesStep(hooks)
		expect(localStorage.getItem('velmora.preferences.v1')).not.toBeNull()
		expect(settings.values.get('velmora.prefs.migrated')).toBe(true)
	})

	it('fails on a stored record that is not version 1 and leaves the flag unset', async () => {
		const settings = memoryStore({ preferences: { version: 3 } })
		const shown = vi.spyOn(notifier, 'show')
		await preferencesStep(hooks)
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error', body: useI18nStore().tx('error.preferencesNotSaved') }))
		expect(settings.values.has('velmora.prefs.migrated')).toBe(false)
		expect(settingsUsable()).toBe(false)
	})

	it.each([['1', true], [true, true], ['true', false]])('the flag %j counts as migrated: %s', async (flag, migrated) => {
		memoryStore({ 'velmora.prefs.migrated': flag })
		expect((await preferencesStep(hooks)).migratedBefore).toBe(migrated)
	})

	it('an invalid window record stops the step with the preferences error', async () => {
		memoryStore({ 'velmora.prefs.migrated': true, 'mainWindow': { width: 'wide' } })
		const shown = vi.spyOn(notifier, 'show')
		await preferencesStep(hooks)
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error', body: useI18nStore().tx('error.preferencesNotSaved') }))
		expect(useWindowStore().savedMainWindow.width).toBe(980)
	})
})

describe('the start-up sequence', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		localStorage.clear()
		memorySettings.clear()
	})

	function bootstrapHooks(markStarted: () => void): BootstrapHooks {
		return {
			tray: { start: () => undefined, sync: async () => undefined },
			tun: {} as BootstrapHooks['tun'],
			applySnapshot: snapshot => useConnectionStateStore().applySnapshot(snapshot),
			readLogs: async () => undefined,
			reconcileConnectionError: async () => undefined,
			buildProfileConfig: () => '',
			handleTrayAction: async () => undefined,
			markStarted,
			addUnlisten: () => undefined,
			applyPreferences: () => undefined,
			scheduleAutoUpdates: () => undefined,
			startRuleSetRefresh: () => undefined,
		}
	}

	// The page would show no subscription at all, as if the list were empty.
	it('shows a subscription list it cannot read as an error, and starts all the same', async () => {
		installFakeBridge({ load_subscriptions: () => Promise.reject('native.subscriptionListInvalid') })
		const shown = vi.spyOn(notifier, 'show')
		const markStarted = vi.fn()
		await runBootstrap(bootstrapHooks(markStarted))
		const said = serializeMessage(keyWithValues('error.subscriptionListFailed', { error: 'native.subscriptionListInvalid' }))
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error', body: useI18nStore().tx(said) }))
		expect(markStarted).toHaveBeenCalled()
	})

	const PROFILE = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' }] })
	const record = (id: string, name: string) => ({ id, name, url: `https://sub.example/${id}`, raw: PROFILE, sourceRaw: '',
		updatedAt: '2026-01-01T00:00:00.000Z' })

	// A page whose read failed shows no subscription; an add on it must not
	// store a list holding only the new one over the stored list.
	it('saves no list over one it could not read', async () => {
		const fake = installFakeBridge({ load_subscriptions: () => Promise.reject('native.subscriptionListInvalid') })
		await runBootstrap(bootstrapHooks(() => undefined))
		const subscriptions = useSubscriptionsStore()
		expect(subscriptions.listUnread).toBe(true)
		await expect(subscriptions.persistExternal([record('new', 'New')])).rejects.toThrow('error.subscriptionListUnread')
		expect(fake.names()).not.toContain('save_subscriptions')
	})

	it('a settings store it cannot read leaves the list as stored and none of it active', async () => {
		const list = JSON.stringify([record('a', 'Daily'), record('b', 'Work')])
		const fake = installFakeBridge({
			load_subscriptions: () => ({ revision: 0, data: list, active: null, activeError: 'native.settingsStoreInvalid', storedAt: 0 }),
		})
		const shown = vi.spyOn(notifier, 'show')
		await runBootstrap(bootstrapHooks(() => undefined))
		const subscriptions = useSubscriptionsStore()
		expect(subscriptions.externalProfiles.map(item => item.id)).toEqual(['a', 'b'])
		expect(subscriptions.listUnread).toBe(false)
		expect(subscriptions.profileKind).toBe('velmora')
		const said = serializeMessage(keyWithValues('subscriptions.settingsUnreadable', { error: 'native.settingsStoreInvalid' }))
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ kind: 'error', body: useI18nStore().tx(said) }))
		expect(fake.names()).not.toContain('save_subscriptions')
		expect(fake.names()).not.toContain('activate_subscription')
	})

	// Shapes a crash, a hand edit or another version leave: a usable record
	// without its time keeps its place, dated by the file; what no page can
	// use goes to the kept copy with the cleaned list, and the page says so.
	it('keeps a usable record without a time and sets aside what it cannot use', async () => {
		const storedAt = Date.UTC(2026, 5, 1, 12, 0, 0, 250)
		const undated = { ...record('u', 'Undated'), updatedAt: undefined }
		const numbered = { ...record('n', 'Numbered'), updatedAt: storedAt - 1000 }
		const broken = { ...record('x', 'Broken'), raw: 'not a profile', updatedAt: undefined }
		const nameless = { id: 'y', url: 'https://sub.example/y', raw: PROFILE, updatedAt: '2026-01-01T00:00:00.000Z' }
		const stored = [record('a', 'Daily'), undated, 'junk', numbered, nameless, broken]
		let saved: Record<string, unknown> | undefined
		installFakeBridge({
			load_subscriptions: () => ({ revision: 0, data: JSON.stringify(stored), active: 'a', storedAt }),
			save_subscriptions: args => {
				saved = args
				return { revision: 1, setAside: { count: 3, file: '/data/subscriptions.dropped.json' } }
			},
		})
		const shown = vi.spyOn(notifier, 'show')
		await runBootstrap(bootstrapHooks(() => undefined))
		expect(saved).toBeDefined()
		// Unchanged texts stay with the native side: the records name them kept.
		expect(saved?.kept).toEqual(['a', 'u', 'n'])
		expect(JSON.parse(restoreKeptBodies(String(saved?.data), saved?.kept, JSON.stringify(stored)))).toEqual([
			record('a', 'Daily'),
			{ ...undated, updatedAt: '2026-06-01T12:00:00.250Z' },
			{ ...numbered, updatedAt: '2026-06-01T11:59:59.250Z' },
		])
		expect(saved?.setAside).toEqual(['junk', nameless, broken])
		expect(useSubscriptionsStore().externalProfiles.map(item => item.id)).toEqual(['a', 'u', 'n'])
		const said = serializeMessage(keyWithValues('notice.recordsSetAside', { count: 3, file: literal('/data/subscriptions.dropped.json') }))
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ body: useI18nStore().tx(said) }))
	})

	it('saves nothing back when every stored record is complete', async () => {
		const fake = installFakeBridge({
			load_subscriptions: () => ({ revision: 0, data: JSON.stringify([record('a', 'Daily')]), active: 'a', storedAt: 0 }),
		})
		await runBootstrap(bootstrapHooks(() => undefined))
		expect(fake.names()).not.toContain('save_subscriptions')
	})
})

