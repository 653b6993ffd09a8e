import { createPinia, defineStore, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, ref } from 'vue'

import { persistPlugin } from './persist'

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
