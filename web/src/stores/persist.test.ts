import { createPinia, defineStore, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, ref } from 'vue'

import { memorySettings } from '@/bridge/memorySettings'
import { attachClientSettings, forgetClientSettings, onClientSettingFailure, persistPlugin, reloadClientSetting } from './persist'

// A store that moved to a new id keeps what the user chose under the old
// one: read once from there, written under the new id, the old record gone.

const useRenamed = defineStore('renamedStore', () => ({ mode: ref('system') }), {
	persist: { pick: ['mode'], formerId: 'formerStore' },
})

function freshPinia(): void {
	const pinia = createPinia()
	pinia.use(persistPlugin)
	createApp({}).use(pinia)
	setActivePinia(pinia)
}

describe('persisted store ids', () => {
	beforeEach(() => {
		localStorage.clear()
		freshPinia()
	})

	it.each([
		['only the former id has a record', { formerStore: { mode: 'tun' } }, 'tun'],
		['both have one: the new id wins', { formerStore: { mode: 'tun' }, renamedStore: { mode: 'manual' } }, 'manual'],
		['neither has one', {}, 'system'],
	])('%s', (_, stored: Record<string, unknown>, mode) => {
		for (const [id, record] of Object.entries(stored)) {
			localStorage.setItem(`velmora.${id}`, JSON.stringify(record))
		}
		expect(useRenamed().mode).toBe(mode)
		expect(localStorage.getItem('velmora.formerStore')).toBeNull()
		if (Object.keys(stored).length > 0) {
			expect(JSON.parse(localStorage.getItem('velmora.renamedStore') ?? 'null')).toEqual({ mode })
		}
		freshPinia()
		expect(useRenamed().mode).toBe(mode)
	})
})

// Only the kept fields are written, and only when one of them changes: a
// store whose other state changes many times a second (the connection's
// phase, the node list's latencies) neither stores again nor walks its
// whole state for each change.
const useBusy = defineStore('busyStore', () => ({ kept: ref<Record<string, string[]>>({}), live: ref<number[]>([]) }), {
	persist: { pick: ['kept'] },
})

describe('persisted fields', () => {
	beforeEach(() => {
		localStorage.clear()
		freshPinia()
	})

	it('writes a change inside a kept field and nothing for the others', () => {
		const store = useBusy()
		const writes = vi.spyOn(localStorage, 'setItem')
		for (let i = 0; i < 5; i++) {
			store.live.push(i)
		}
		expect(writes).not.toHaveBeenCalled()
		store.kept.home = ['a']
		store.kept.home.push('b')
		expect(writes).toHaveBeenCalledTimes(2)
		expect(JSON.parse(localStorage.getItem('velmora.busyStore') ?? 'null')).toEqual({ kept: { home: ['a', 'b'] } })
		store.$patch({ live: [] })
		expect(writes).toHaveBeenCalledTimes(2)
		freshPinia()
		expect(useBusy().kept).toEqual({ home: ['a', 'b'] })
	})
})

// A record a hand edit broke, or a field the store refuses, is written over
// at the next change: its text is kept beside it first, the newest kept.
const useChoice = defineStore('choiceStore', () => ({ mode: ref('rule'), flag: ref(false) }), {
	persist: {
		pick: ['mode', 'flag'],
		restore: saved => Object.fromEntries(Object.entries(saved).filter(([key, value]) =>
			key === 'mode' ? value === 'rule' || value === 'global' : typeof value === 'boolean')),
	},
})

describe('records the store cannot take whole', () => {
	beforeEach(() => {
		localStorage.clear()
		freshPinia()
	})

	it.each([
		['text that is not a record', '{"mode":"glo', { mode: 'rule', flag: false }],
		['a list', '["global"]', { mode: 'rule', flag: false }],
		['a field the store refuses', '{"mode":"direct-2","flag":true}', { mode: 'rule', flag: true }],
	])('keeps %s beside it before a change writes over it', (_name, text, state) => {
		localStorage.setItem('velmora.choiceStore', text)
		const store = useChoice()
		expect({ mode: store.mode, flag: store.flag }).toEqual(state)
		store.mode = 'global'
		expect(JSON.parse(localStorage.getItem('velmora.choiceStore') ?? 'null')).toEqual({ ...state, mode: 'global' })
		expect(localStorage.getItem('velmora.choiceStore.setAside')).toBe(text)
	})

	it('keeps nothing for a record it takes whole, or none at all', () => {
		localStorage.setItem('velmora.choiceStore', '{"mode":"global","flag":true}')
		useChoice().mode = 'rule'
		freshPinia()
		localStorage.removeItem('velmora.renamedStore')
		useRenamed().mode = 'tun'
		expect(Object.keys(localStorage).filter(key => key.endsWith('.setAside'))).toEqual([])
	})
})

// A store a client setting owns: the client's record is what every page
// shows; the page's own record is only its first paint, stored in the
// client once when the client has none (an earlier version kept it only in
// the page).
const useOwned = defineStore('ownedStore', () => ({ mode: ref('rule'), groups: ref<Record<string, string[]>>({}), live: ref(0) }), {
	persist: {
		pick: ['mode', 'groups'],
		setting: 'ownedChoices',
		restore: saved => Object.fromEntries(Object.entries(saved).filter(([key, value]) =>
			key === 'mode' ? value === 'rule' || value === 'global' : typeof value === 'object')),
		adopted: () => adoptions.push(useOwned().mode),
	},
})
let adoptions: string[] = []

describe('records a client setting owns', () => {
	beforeEach(() => {
		localStorage.clear()
		memorySettings.clear()
		forgetClientSettings()
		adoptions = []
		freshPinia()
	})

	afterEach(() => {
		vi.restoreAllMocks()
	})

	it('moves the page\'s own record to the client once; after that the client\'s wins on every page', async () => {
		localStorage.setItem('velmora.ownedStore', JSON.stringify({ mode: 'global', groups: { daily: ['jp', 'us'] } }))
		const first = useOwned()
		expect(first.mode).toBe('global')
		expect(memorySettings.has('ownedChoices')).toBe(false)
		await attachClientSettings()
		expect(memorySettings.get('ownedChoices')).toEqual({ mode: 'global', groups: { daily: ['jp', 'us'] } })

		// A page whose copy is older, and a fresh profile without any.
		for (const copy of [JSON.stringify({ mode: 'rule', groups: {} }), null]) {
			localStorage.clear()
			if (copy !== null) {
				localStorage.setItem('velmora.ownedStore', copy)
			}
			freshPinia()
			const page = useOwned()
			await attachClientSettings()
			expect({ mode: page.mode, groups: page.groups }).toEqual({ mode: 'global', groups: { daily: ['jp', 'us'] } })
			expect(JSON.parse(localStorage.getItem('velmora.ownedStore') ?? 'null')).toEqual({ mode: 'global', groups: { daily: ['jp', 'us'] } })
		}
		expect(memorySettings.get('ownedChoices')).toEqual({ mode: 'global', groups: { daily: ['jp', 'us'] } })
	})

	it('stores nothing for a page that has no record of its own until the user changes something', async () => {
		const store = useOwned()
		await attachClientSettings()
		expect(memorySettings.has('ownedChoices')).toBe(false)
		store.live++
		expect(memorySettings.has('ownedChoices')).toBe(false)
		store.mode = 'global'
		await vi.waitFor(() => expect(memorySettings.get('ownedChoices')).toEqual({ mode: 'global', groups: {} }))
	})

	it('writes nothing to the client before it was read, and never writes back what it read', async () => {
		memorySettings.set('ownedChoices', { groups: { daily: ['us', 'jp'] }, mode: 'global' })
		const writes = vi.spyOn(memorySettings, 'set')
		const store = useOwned()
		store.mode = 'rule'
		expect(writes).not.toHaveBeenCalled()
		await attachClientSettings()
		expect(store.mode).toBe('global')
		expect(adoptions).toEqual(['global'])

		// Another page stores a change: this page shows it on the announcement.
		memorySettings.set('ownedChoices', { mode: 'rule', groups: { daily: ['us', 'jp'], other: ['fr', 'de'] } })
		writes.mockClear()
		expect(await reloadClientSetting('ownedChoices')).toBe(true)
		expect({ mode: store.mode, groups: store.groups }).toEqual({ mode: 'rule', groups: { daily: ['us', 'jp'], other: ['fr', 'de'] } })
		expect(adoptions).toEqual(['global', 'rule'])
		expect(await reloadClientSetting('unownedKey')).toBe(false)
		expect(writes).not.toHaveBeenCalled()

		// This page's own change goes to the client.
		store.groups = { ...store.groups, daily: ['jp'] }
		await vi.waitFor(() => expect(memorySettings.get('ownedChoices')).toEqual({ mode: 'rule', groups: { daily: ['jp'], other: ['fr', 'de'] } }))
		expect(writes).toHaveBeenCalledTimes(1)
	})

	it('a page whose read of the client fails keeps its copy and writes nothing there', async () => {
		memorySettings.set('ownedChoices', { mode: 'global', groups: {} })
		vi.spyOn(memorySettings, 'has').mockImplementationOnce(() => {
			throw new Error('native.settingsStoreInvalid')
		})
		const failures: unknown[] = []
		onClientSettingFailure(error => failures.push(error))
		const store = useOwned()
		await attachClientSettings()
		expect(store.mode).toBe('rule')
		expect(failures).toHaveLength(1)
		store.mode = 'global'
		store.groups = { daily: ['x'] }
		expect(memorySettings.get('ownedChoices')).toEqual({ mode: 'global', groups: {} })
		onClientSettingFailure(() => undefined)
	})
})
