import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { useChainStore } from './chain'
import { useConnectionChoicesStore } from './connectionChoices'
import { useConnectionStateStore } from './connectionState'
import { useNodesStore } from './nodes'
import { useSubscriptionsStore } from './subscriptions'
import { useUiStore } from './ui'

// Each store's state changes through its own actions; the lines under
// `@ts-expect-error` are writes from outside that the type check refuses
// (they never run).

function refusedWrites(): void {
	const state = useConnectionStateStore()
	// @ts-expect-error the busy mark is the connection state store's own
	state.busy = true
	// @ts-expect-error so is the status line
	state.message = 'status.ready'
	// @ts-expect-error the chosen node is the nodes store's
	useNodesStore().selectedNode = 'A'
	// @ts-expect-error the chain is the chain store's
	useChainStore().chain = []
	// @ts-expect-error the active profile is the subscriptions store's
	useSubscriptionsStore().rawProfile = ''
	// @ts-expect-error the page shown is the ui store's
	useUiStore().tab = 'home'
	// @ts-expect-error the route mode is the connection choices store's
	useConnectionChoicesStore().routeMode = 'global'
}

describe('store state', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('the busy mark is claimed once until it is released', () => {
		const state = useConnectionStateStore()
		expect(state.claimBusy()).toBe(true)
		expect(state.claimBusy()).toBe(false)
		expect(state.busy).toBe(true)
		state.releaseBusy()
		expect(state.busy).toBe(false)
		expect(typeof refusedWrites).toBe('function')
	})
})
