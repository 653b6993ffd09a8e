import { defineStore } from 'pinia'
import { ref, watch } from 'vue'

import { formatDateTime } from '@/domain/datetime'
import type { Message } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { RunCounter } from '@/domain/probe/runs'
import {
	REPAIR_ACTIONS, REPAIR_ITEMS, type RepairEntry, type RepairItem, type RepairItemState, repairedItem, type RepairStates,
	statesFromCheck,
} from '@/domain/netcheck/repair'
import {
	dnsLeakVerdict, ipv6LeakVerdict, type NetworkCheckAnswer, NOT_RUN, PENDING, tiles, type Verdict, webrtcVerdict,
	type WebrtcOutcome,
} from '@/domain/netcheck/verdicts'
import { browserPeerFactory, type PeerFactory, startWebrtcProbe, type WebrtcProbe } from '@/domain/netcheck/webrtc'
import { bridge } from '@/services/bridge'
import { confirmations } from '@/services/confirmations'
import { useChainStore } from './chain'
import { useConnectionChoicesStore } from './connectionChoices'
import { useConnectionStateStore } from './connectionState'
import { useI18nStore } from './i18n'
import { useNodesStore } from './nodes'
import { readOnlyState } from './readOnly'
import { useSettingsStore } from './settings'

// The network page's security section: the network check with its four
// tiles and three privacy verdicts, the WebRTC probe, and the network
// repair model. Nothing here is kept across page loads.

// The STUN server of the WebRTC probe: a build setting.
export const STUN_URL: string = import.meta.env.VITE_QUENMOOR_STUN_URL ?? 'stun:stun.cloudflare.com:3478'

export type CheckRunState = 'idle' | 'running' | 'done'

// The connect button's action: disconnects when connected, else connects;
// answers the failure of a request it showed, else ''.
export type ConnectToggle = () => Promise<string>

function initialStates(state: RepairItemState): RepairStates {
	return { connection: state, systemProxy: state, dns: state }
}

export const useNetworkCheckStore = defineStore('networkCheck', () => {
	const connection = useConnectionStateStore()
	const nodes = useNodesStore()

	const runState = ref<CheckRunState>('idle')
	const ran = ref(false)
	const local = ref<Verdict>(PENDING)
	const proxy = ref<Verdict>(PENDING)
	const dns = ref<Verdict>(PENDING)
	const exit = ref<Verdict>(PENDING)
	const dnsLeak = ref<Verdict>(NOT_RUN)
	const ipv6Leak = ref<Verdict>(NOT_RUN)
	const webrtcLeak = ref<Verdict>(NOT_RUN)
	const checkedAt = ref('')
	const error = ref<Message>('')
	const lastAnswer = ref<NetworkCheckAnswer | null>(null)

	const repairStates = ref<RepairStates>(initialStates('unknown'))
	const repairDetails = ref<Partial<Record<RepairItem, Message>>>({})
	const repairBusy = ref(false)
	const repairError = ref<Message>('')

	const checkRuns = new RunCounter()
	const repairRuns = new RunCounter()
	let probe: WebrtcProbe | null = null
	const peerFactory: PeerFactory = browserPeerFactory()

	function stopProbe(): void {
		probe?.cancel()
		probe = null
	}

	function resetCheck(): void {
		checkRuns.cancel()
		stopProbe()
		runState.value = 'idle'
		ran.value = false
		local.value = PENDING
		proxy.value = PENDING
		dns.value = PENDING
		exit.value = PENDING
		dnsLeak.value = NOT_RUN
		ipv6Leak.value = NOT_RUN
		webrtcLeak.value = NOT_RUN
		checkedAt.value = ''
		error.value = ''
		lastAnswer.value = null
	}

	function cancelCheck(): void {
		checkRuns.cancel()
		stopProbe()
		runState.value = 'idle'
	}

	async function nativeCheck(): Promise<NetworkCheckAnswer> {
		return (await bridge()).network.check()
	}

	async function runCheck(): Promise<void> {
		if (runState.value === 'running' || connection.busy) {
			return
		}
		resetCheck()
		const run = checkRuns.begin()
		runState.value = 'running'
		probe = startWebrtcProbe(peerFactory, STUN_URL)
		const [checked, probed] = await Promise.allSettled([nativeCheck(), probe.outcome])
		if (!checkRuns.isCurrent(run)) {
			return
		}
		probe = null
		const outcome: WebrtcOutcome = probed.status === 'fulfilled' ? probed.value : { kind: 'off' }
		ran.value = true
		runState.value = 'done'
		checkedAt.value = formatDateTime(new Date(), useI18nStore().locale)
		if (checked.status === 'fulfilled') {
			const answer = checked.value
			lastAnswer.value = answer
			const shown = tiles(answer)
			local.value = shown.local
			proxy.value = shown.proxy
			dns.value = shown.dns
			exit.value = shown.exit
			dnsLeak.value = dnsLeakVerdict(answer)
			ipv6Leak.value = ipv6LeakVerdict(answer)
			webrtcLeak.value = webrtcVerdict(outcome, answer)
		} else {
			error.value = failureText(checked.reason, 'error.requestFailed')
			webrtcLeak.value = webrtcVerdict(outcome, null)
		}
	}

	// -- repair

	async function desktop(): Promise<boolean> {
		return (await bridge()).facilities.probes
	}

	function detecting(): boolean {
		return REPAIR_ITEMS.some(item => repairStates.value[item] === 'checking')
	}

	function resetRepair(): void {
		repairRuns.cancel()
		repairDetails.value = {}
		repairError.value = ''
		repairStates.value = initialStates('unknown')
	}

	async function detect(): Promise<void> {
		if (repairBusy.value || detecting() || connection.busy || !await desktop()) {
			return
		}
		const run = repairRuns.begin()
		repairError.value = ''
		repairDetails.value = {}
		repairStates.value = initialStates('checking')
		try {
			const answer = await nativeCheck()
			if (repairRuns.isCurrent(run)) {
				repairStates.value = statesFromCheck(answer)
				repairError.value = answer.repair?.systemProxyError ?? ''
			}
		} catch (failure) {
			if (repairRuns.isCurrent(run)) {
				repairStates.value = initialStates('unknown')
				repairError.value = failureText(failure, 'error.requestFailed')
			}
		}
	}

	// Runs the chosen repairs after the user agreed: null when nothing was
	// done, else one entry per item. `toggleConnection` is the connect
	// button's action (the app layer's, whole road). Reconnecting covers both the connection
	// and the system proxy (a disconnect restores the user's proxy values, a
	// connect sets ours again); the DNS item flushes the resolver's cache and
	// reports the native answer when there is none to flush.
	async function repairNetwork(toggleConnection: ConnectToggle, items: readonly RepairItem[], started: (item: RepairItem) => void): Promise<RepairEntry[] | null> {
		if (connection.busy || items.length === 0) {
			return null
		}
		const accepted = await confirmations.request({
			title: 'secnet.repairTitle',
			body: 'secnet.repairConfirm',
			confirmLabel: 'secnet.repairRun',
			details: items.map(item => REPAIR_ACTIONS[item]),
		})
		if (!accepted || connection.busy) {
			return null
		}
		const entries: RepairEntry[] = []
		let reconnected: Message | undefined | null = null
		for (const item of items) {
			started(item)
			try {
				if (item === 'dns') {
					await (await bridge()).network.flushDnsCache()
				} else if (reconnected === null) {
					reconnected = undefined
					const failed = connection.phase === 'FAILED'
					if (connection.connected || (failed && items.includes('connection'))) {
						if (connection.connected) {
							await toggleConnection()
						}
						const said = await toggleConnection()
						if (connection.phase !== 'CONNECTED') {
							reconnected = said || connection.message || 'error.requestFailed'
						}
					}
				}
				const itemError = item === 'dns' ? undefined : reconnected ?? undefined
				entries.push(itemError === undefined ? { key: item } : { key: item, error: itemError })
			} catch (failure) {
				entries.push({ key: item, error: failureText(failure, 'error.requestFailed') })
			}
		}
		return entries
	}

	// Repairs the given items (all three by default) and reads the result
	// back from a fresh check.
	async function repair(toggleConnection: ConnectToggle, chosen: readonly RepairItem[] = REPAIR_ITEMS, onStart?: () => void): Promise<void> {
		const items = REPAIR_ITEMS.filter(item => chosen.includes(item))
		if (items.length === 0 || repairBusy.value || detecting() || connection.busy || !await desktop()) {
			return
		}
		const run = repairRuns.begin()
		const keptStates = { ...repairStates.value }
		const keptDetails = { ...repairDetails.value }
		repairBusy.value = true
		repairError.value = ''
		const pending = { ...repairStates.value }
		const details = { ...repairDetails.value }
		for (const item of items) {
			pending[item] = 'pending'
			delete details[item]
		}
		repairStates.value = pending
		repairDetails.value = details
		let entries: RepairEntry[] | null = null
		try {
			entries = await repairNetwork(toggleConnection, items, item => {
				if (repairRuns.isCurrent(run)) {
					repairStates.value = { ...repairStates.value, [item]: 'fixing' }
					onStart?.()
				}
			})
			if (!repairRuns.isCurrent(run)) {
				return
			}
			if (entries === null) {
				repairStates.value = keptStates
				repairDetails.value = keptDetails
				return
			}
			const answer = await nativeCheck()
			if (!repairRuns.isCurrent(run)) {
				return
			}
			const reread = statesFromCheck(answer)
			const next = { ...reread }
			const nextDetails: Partial<Record<RepairItem, Message>> = {}
			for (const item of items) {
				const outcome = repairedItem(entries.find(entry => entry.key === item), reread[item])
				next[item] = outcome.state
				if (outcome.detail !== undefined) {
					nextDetails[item] = outcome.detail
				}
			}
			repairStates.value = next
			repairDetails.value = nextDetails
		} catch (failure) {
			if (repairRuns.isCurrent(run)) {
				const next = { ...repairStates.value }
				const nextDetails = { ...repairDetails.value }
				for (const item of items) {
					const entry = entries?.find(candidate => candidate.key === item)
					next[item] = entries !== null && entry !== undefined && entry.error === undefined ? 'unknown' : 'failed'
					if (entry?.error !== undefined) {
						nextDetails[item] = entry.error
					}
				}
				repairStates.value = next
				repairDetails.value = nextDetails
				repairError.value = failureText(failure, 'error.requestFailed')
			}
		} finally {
			if (repairRuns.isCurrent(run) || entries === null) {
				repairBusy.value = false
			}
		}
	}

	// A change of what the check looked at makes its answer stale.
	watch([
		() => connection.phase, () => connection.connectionMode, () => nodes.selectedNode, () => useConnectionChoicesStore().routeMode,
		() => useSettingsStore().networkSettings, () => nodes.automaticSelection?.tag, () => useChainStore().chain,
	], () => {
		resetCheck()
		if (!repairBusy.value) {
			resetRepair()
		}
	}, { deep: true })

	function teardown(): void {
		resetCheck()
		resetRepair()
		repairBusy.value = false
	}

	return Object.assign(readOnlyState({
		runState, ran, local, proxy, dns, exit, dnsLeak, ipv6Leak, webrtcLeak, checkedAt, error, lastAnswer,
		repairStates, repairDetails, repairBusy, repairError,
	}), {
		runCheck, cancelCheck, resetCheck, detect, repair, repairNetwork, resetRepair, detecting, teardown,
	})
})
