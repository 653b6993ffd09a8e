import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { type ClientSettings, settingsUsable, useClientSettingsForTesting } from '@/services/clientSettings'
import { type BootstrapHooks, preferencesStep } from './startup'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useWindowStore } from '@/stores/window'

function memoryStore(initial: Record<string, unknown> = {}): ClientSettings & { values: Map<string, unknown> } {
	const values = new Map(Object.entries(initial))
	return {
		values,
		get: async key => values.has(key) ? JSON.parse(JSON.stringify(values.get(key))) : null,
		set: async (key, value) => {
			values.set(key, JSON.parse(JSON.stringify(value)))
		},
	}
}

const hooks = { applyPreferences: vi.fn() } as unknown as BootstrapHooks

describe('the preferences step of the start-up', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		localStorage.clear()
	})

	it('a first start migrates nothing, marks the migration done and opens at the default size', async () => {
		const settings = memoryStore()
		useClientSettingsForTesting(settings)
		const outcome = await preferencesStep(hooks)
		expect(outcome).toEqual({ migratedBefore: false, recordTaken: false })
		expect(settings.values.get('velmora.prefs.migrated')).toBe(true)
		expect(settings.values.get('mainWindow')).toEqual({ width: 980, height: 760, defaultWidth: 980 })
		expect(settingsUsable()).toBe(true)
	})

	it('moves a legacy record into client settings without its secrets and removes the local key', async () => {
		const settings = memoryStore()
		useClientSettingsForTesting(settings)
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
		useClientSettingsForTesting(settings)
		localStorage.setItem('velmora.preferences.v1', JSON.stringify({ version: 2 }))
		await preferencesStep(hooks)
		expect(localStorage.getItem('velmora.preferences.v1')).not.toBeNull()
		expect(settings.values.get('velmora.prefs.migrated')).toBe(true)
	})

	it('fails on a stored record that is not version 1 and leaves the flag unset', async () => {
		const settings = memoryStore({ preferences: { version: 3 } })
		useClientSettingsForTesting(settings)
		await preferencesStep(hooks)
		expect(useConnectionStateStore().message).toBe('error.preferencesNotSaved')
		expect(settings.values.has('velmora.prefs.migrated')).toBe(false)
		expect(settingsUsable()).toBe(false)
	})

	it.each([['1', true], [true, true], ['true', false]])('the flag %j counts as migrated: %s', async (flag, migrated) => {
		useClientSettingsForTesting(memoryStore({ 'velmora.prefs.migrated': flag }))
		expect((await preferencesStep(hooks)).migratedBefore).toBe(migrated)
	})

	it('an invalid window record stops the step with the preferences error', async () => {
		useClientSettingsForTesting(memoryStore({ 'velmora.prefs.migrated': true, 'mainWindow': { width: 'wide' } }))
		await preferencesStep(hooks)
		expect(useConnectionStateStore().message).toBe('error.preferencesNotSaved')
		expect(useWindowStore().savedMainWindow.width).toBe(980)
	})
})
