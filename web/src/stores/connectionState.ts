import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import type { ConnectionMode, ConnectionSnapshot, ConnectionState, LastGroups, RestartProgress, StoredProfile } from '@/bridge/types'
import type { Message } from '@/domain/i18n/message'
import { hasNativeCause } from '@/domain/nativeError'
import { CONNECTION_MODES } from '@/generated/connectionContract'
import { notifier } from '@/services/notifier'
import { useI18nStore } from './i18n'
import { useLogsStore } from './logs'
import { readOnlyState } from './readOnly'

// The native connection state as the front end mirrors it, the chosen
// connection mode, and `busy`: the one guard against overlapping
// connection, subscription, settings and rule-set operations. Applying a
// snapshot lives here, below every store and app module that acts on the
// connection, so that each of them can apply the native answer. What the
// page says itself (a saved setting, a failed request) is not the
// connection's: it goes to the notifier (`@/app/notices`).

// A restart as the snapshot names it, or null for anything else.
function restartOf(value: unknown): RestartProgress | null {
	if (typeof value !== 'object' || value === null) {
		return null
	}
	const { attempt, limit } = value as Record<string, unknown>
	return Number.isInteger(attempt) && Number.isInteger(limit) && (attempt as number) > 0
		? { attempt: attempt as number, limit: limit as number }
		: null
}

// The last groups as the snapshot names them, or null for anything else.
function lastGroupsOf(value: unknown): LastGroups | null {
	if (typeof value !== 'object' || value === null) {
		return null
	}
	const { subscription, members } = value as Record<string, unknown>
	if (typeof subscription !== 'string' || typeof members !== 'object' || members === null) {
		return null
	}
	const kept = Object.entries(members).filter((entry): entry is [string, string] => typeof entry[1] === 'string')
	return { subscription, members: Object.fromEntries(kept) }
}

export const useConnectionStateStore = defineStore('connectionState', () => {
	const phase = ref<ConnectionState>('IDLE')
	// The connection's status line: its last snapshot's message, "Ready"
	// while connected. Only a snapshot writes it.
	const message = ref<Message>('notice.signInFirst')
	// The native side's own status message from its last snapshot as it
	// came, so that a decision made on it reads the same after a reload and
	// on every page.
	const nativeMessage = ref('')
	const busy = ref(false)
	const connectionAction = ref<'connect' | 'disconnect' | null>(null)
	const connectionProgress = ref('')
	const guardBlocking = ref(false)
	const guardArmed = ref(false)
	const connectionMode = ref<ConnectionMode>('system')
	const cancelRequested = ref(false)
	// When the connection came up, on this page's clock, from the age the
	// native side counts: the same for every page, and after a reload.
	const connectedAt = ref<number | null>(null)
	// While the native side restarts a core that ended by itself: which
	// attempt of how many. The connection is coming back, not connected,
	// and its age stands where the core went away (`heldAge`, ms): time
	// without a core is no time connected.
	const restart = ref<Readonly<RestartProgress> | null>(null)
	// A restarted core serves, but the core keeps failing: how many
	// restarts of the limit it took. No steady connection, whatever the phase.
	const failing = ref<Readonly<RestartProgress> | null>(null)
	const heldAge = ref<number | null>(null)
	// The core serves, but the last requests through its node got no answer:
	// the node is not answering, whatever the phase says.
	const nodeUnanswered = ref(false)
	// The member each selector group of the running core uses, as the
	// native side last said (it tells every page at each node switch).
	const selections = ref<Readonly<Record<string, string>>>({})
	// What carries the catch-all traffic when the profile's own rules send
	// it to a group that no node pick changes, and the member each group of
	// the running core uses now: the native side follows both.
	const carrier = ref<string | null>(null)
	const groups = ref<Readonly<Record<string, string>>>({})
	// The profile the core runs (the subscription and node every page
	// names while connected) and the stored one the next connect runs, as
	// the native side last said.
	const runningProfile = ref<Readonly<StoredProfile> | null>(null)
	const storedProfile = ref<Readonly<StoredProfile> | null>(null)
	// While not connected: the members the last core's groups used, and the
	// subscription it ran, as the native side keeps them.
	const lastGroups = ref<Readonly<LastGroups> | null>(null)
	let failureArmed = true
	let failureCount = 0

	const connected = computed(() => phase.value === 'CONNECTED' || phase.value === 'RECONNECTING')
	// Connected, or coming back while the native side restarts a core that
	// ended (its restart's connect included): the pages name what carried
	// the traffic, which carries it again.
	const upOrRestarting = computed(() => connected.value || restart.value !== null)
	// A connection the native side runs or is bringing up: start-up adopts
	// it as it is and never saves, switches or stops anything under it.
	const running = computed(() => phase.value !== 'IDLE' && phase.value !== 'FAILED')

	// Whether the connected core was started from the profile of the
	// subscription `id`: what "in use" means on every page.
	function runs(id: string): boolean {
		return connected.value && runningProfile.value !== null && runningProfile.value.subscription === id
	}

	// Runs `operation` holding the busy mark; answers undefined without
	// running it when the mark is already held.
	async function withBusy<T>(operation: () => Promise<T>): Promise<T | undefined> {
		if (busy.value) {
			return undefined
		}
		busy.value = true
		try {
			return await operation()
		} finally {
			busy.value = false
		}
	}

	// The busy mark held across an operation that checks it first: answers
	// false when it is held already. `releaseBusy` ends it.
	function claimBusy(): boolean {
		if (busy.value) {
			return false
		}
		busy.value = true
		return true
	}

	function releaseBusy(): void {
		busy.value = false
	}

	function setProgress(stage: string): void {
		connectionProgress.value = stage
	}

	function assignMode(mode: ConnectionMode): void {
		connectionMode.value = mode
	}

	// The connect button's run: holds the busy mark (the caller checked it
	// is free) and says what runs; `endConnectionAction` clears all of it.
	function beginConnectionAction(action: 'connect' | 'disconnect'): void {
		cancelRequested.value = false
		busy.value = true
		connectionAction.value = action
		connectionProgress.value = action === 'disconnect' ? 'status.disconnecting' : 'startup.preparing'
	}

	function endConnectionAction(): void {
		connectionAction.value = null
		connectionProgress.value = ''
		cancelRequested.value = false
		busy.value = false
	}

	// A cancel of the running connect: answers false when one was asked already.
	function markCancelRequested(): boolean {
		if (cancelRequested.value) {
			return false
		}
		cancelRequested.value = true
		connectionProgress.value = 'status.disconnecting'
		return true
	}

	function armFailure(): void {
		failureArmed = true
	}

	// The failure notice of one connect, once until re-armed.
	function showConnectFailure(text: string): void {
		if (!failureArmed) {
			return
		}
		failureArmed = false
		void notifier.show({ kind: 'error', body: useI18nStore().tx(text), key: `connection-failure:${++failureCount}` })
	}

	function applySnapshot(snapshot: ConnectionSnapshot): void {
		if (snapshot.phase !== 'FAILED') {
			failureArmed = true
		}
		if (snapshot.phase === 'CONNECTED' && snapshot.mode) {
			connectionMode.value = snapshot.mode
		}
		phase.value = snapshot.phase
		applyConnectionFacts(snapshot)
		guardBlocking.value = snapshot.blocked === true
		guardArmed.value = snapshot.guarded === true
		if (['CONNECTED', 'IDLE', 'FAILED'].includes(snapshot.phase)) {
			connectionProgress.value = ''
		}
		message.value = snapshot.phase === 'CONNECTED' ? 'status.ready' : snapshot.message
		nativeMessage.value = snapshot.message ?? ''
		if (Array.isArray(snapshot.logs)) {
			useLogsStore().replaceNative(snapshot.logs)
		}
		if (snapshot.phase === 'FAILED' && !cancelRequested.value && !hasNativeCause(snapshot.message, 'native.connectCancelled')) {
			showConnectFailure(snapshot.message || 'connectionError.unknown')
		}
	}

	function applyConnectionFacts(snapshot: ConnectionSnapshot): void {
		restart.value = restartOf(snapshot.restart)
		failing.value = snapshot.phase === 'CONNECTED' ? restartOf(snapshot.failing) : null
		nodeUnanswered.value = snapshot.phase === 'CONNECTED' && snapshot.nodeUnanswered === true
		const age = typeof snapshot.connectedMs === 'number' && Number.isFinite(snapshot.connectedMs) ? Math.max(0, snapshot.connectedMs) : null
		heldAge.value = restart.value !== null ? age : null
		// A restart awaited in a loop has no age: time is not counted across it.
		if ((!connected.value && restart.value === null) || (restart.value !== null && age === null)) {
			connectedAt.value = null
		} else if (age !== null) {
			const at = Date.now() - age
			// Each answer's travel time moves the estimate a little: the one held
			// stays unless it is more than a second off.
			if (connectedAt.value === null || Math.abs(connectedAt.value - at) > 1000) {
				connectedAt.value = at
			}
		}
		if (snapshot.phase === 'CONNECTED' && snapshot.selections && typeof snapshot.selections === 'object') {
			selections.value = { ...snapshot.selections }
		} else if (!connected.value) {
			selections.value = {}
		}
		if (snapshot.phase === 'CONNECTED') {
			carrier.value = typeof snapshot.carrier === 'string' && snapshot.carrier !== '' ? snapshot.carrier : null
			groups.value = snapshot.groups && typeof snapshot.groups === 'object' ? { ...snapshot.groups } : {}
		} else if (restart.value !== null) {
			// A restart brings back a core of the same profile: the native side
			// names the group it carries the traffic through again, and the
			// members its groups used last, for every page alike.
			carrier.value = typeof snapshot.carrier === 'string' && snapshot.carrier !== '' ? snapshot.carrier : null
			if (snapshot.lastGroups !== undefined) {
				groups.value = { ...(lastGroupsOf(snapshot.lastGroups)?.members ?? {}) }
			}
		} else if (!connected.value) {
			carrier.value = null
			groups.value = {}
		}
		if (snapshot.phase === 'CONNECTED') {
			lastGroups.value = null
		} else if (snapshot.lastGroups !== undefined) {
			lastGroups.value = lastGroupsOf(snapshot.lastGroups)
		}
		if (snapshot.profile !== undefined) {
			runningProfile.value = snapshot.profile === null ? null : { ...snapshot.profile }
		}
		if (snapshot.storedProfile !== undefined) {
			noteStoredProfile(snapshot.storedProfile)
		}
	}

	// The stored profile as the native side announced it.
	function noteStoredProfile(profile: StoredProfile | null): void {
		if (profile === null || storedProfile.value === null || profile.revision >= storedProfile.value.revision) {
			storedProfile.value = profile === null ? null : { ...profile, carrier: typeof profile.carrier === 'string' && profile.carrier !== '' ? profile.carrier : null }
		}
	}

	return Object.assign(readOnlyState({
		phase, message, nativeMessage, busy, connectionAction, connectionProgress, guardBlocking, guardArmed, connectionMode,
		cancelRequested, connectedAt, restart, failing, nodeUnanswered, heldAge, selections, carrier, groups, runningProfile, storedProfile, lastGroups,
	}), {
		connected, upOrRestarting, running, runs, withBusy, claimBusy, releaseBusy, setProgress, assignMode,
		beginConnectionAction, endConnectionAction, markCancelRequested, armFailure, showConnectFailure, applySnapshot,
		noteStoredProfile,
	})
}, {
	persist: {
		pick: ['connectionMode'],
		formerId: 'core',
		setting: 'connectionMode',
		restore: saved => CONNECTION_MODES.includes(saved.connectionMode as ConnectionMode)
			? { connectionMode: saved.connectionMode }
			: {},
	},
})
