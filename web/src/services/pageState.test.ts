import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { useLogsStore } from '@/stores/logs'
import { useUiStore } from '@/stores/ui'
import { readPageState, writePageState } from './pageState'

type Internals = { __QUENMOOR_INTERNALS__?: { label: string, run?: string } }

function inRun(run: string | undefined): void {
	(globalThis as Internals).__QUENMOOR_INTERNALS__ = run === undefined ? undefined : { label: 'main', run }
}

// A page loaded again: its stores start from nothing but what it kept.
function pageLoadedAgain(): void {
	setActivePinia(createPinia())
}

describe('page state', () => {
	beforeEach(() => {
		localStorage.clear()
		sessionStorage.clear()
		pageLoadedAgain()
	})
	afterEach(() => inRun(undefined))

	it('gives a page loaded again in the same run the current page and the activity lines', () => {
		inRun('1700000000000')
		useUiStore().$patch({ tab: 'logs' })
		useLogsStore().addActivity('log.clientStarted')
		useLogsStore().addActivity('log.signedIn')

		pageLoadedAgain()
		expect(useUiStore().tab).toBe('logs')
		expect(useLogsStore().rows.map(row => row.message)).toEqual(['Client started', 'Signed in'])
	})

	it('starts clean in a later run of the client, and keeps a tab\'s state in its session storage', () => {
		inRun('1700000000000')
		useUiStore().$patch({ tab: 'nodes' })
		useLogsStore().addActivity('log.clientStarted')

		inRun('1700000999999')
		pageLoadedAgain()
		expect(useUiStore().tab).toBe('home')
		expect(useLogsStore().activityLogs).toEqual([])

		inRun(undefined)
		writePageState('tab', 'lan')
		expect(sessionStorage.getItem('velmora.page.tab')).not.toBeNull()
		expect(readPageState('tab')).toBe('lan')
	})

	it('ignores kept records that are not its own shape', () => {
		inRun('1')
		localStorage.setItem('velmora.page.tab', JSON.stringify({ run: '1', value: 'nowhere' }))
		localStorage.setItem('velmora.page.activity', JSON.stringify({ run: '1', value: ['ok', 7, 'x'.repeat(9000)] }))
		pageLoadedAgain()
		expect(useUiStore().tab).toBe('home')
		expect(useLogsStore().activityLogs).toEqual(['ok'])
		localStorage.setItem('velmora.page.tab', '{not json')
		expect(readPageState('tab')).toBeUndefined()
	})
})
