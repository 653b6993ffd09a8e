import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'

import { AUTOMATIC_NODE_ID, nodeTag } from '@/domain/config/selectors'
import type { Message } from '@/domain/i18n/message'
import { errorText, failureText } from '@/domain/nativeError'
import { RunCounter, runPool } from '@/domain/probe/runs'
import { appendHistory, type History } from '@/domain/quality/history'
import { batches, readUnlockItems, type UnlockItem } from '@/domain/quality/services'
import { SAMPLES_PER_RUN } from '@/domain/quality/scores'
import { normalizeProfile } from '@/domain/subscription/normalize'
import { inBrowserPage } from '@/bridge/host'
import { bridge } from '@/services/bridge'
import { downloadBlob } from '@/services/download'
import { useConnectionChoicesStore } from './connectionChoices'
import { useConnectionStateStore } from './connectionState'
import { useNodesStore } from './nodes'
import { useProbeStore } from './probe'
import { readOnlyState } from './readOnly'
import { useSubscriptionsStore } from './subscriptions'

// The network page's quality section: connection runs (three delay probes,
// optionally download and upload) and service availability runs of the
// current node in a probe session of their own, their results and history,
// and the exit lookup. Kept while the app runs; cleared when the profile
// changes; nothing is persisted. A run keeps the probe store's tests away
// while it lasts: the app layer (`@/app/quality`) starts and stops it.

export interface ConnectionResult {
	nodeId: string
	name: string
	checkedAt: string
	samples: (number | null)[]
	download: number | null
	upload: number | null
	error?: Message
}

export interface ServicesResult {
	checkedAt: string
	items: UnlockItem[]
}

export interface ExitReport {
	ip: string
	country: string
	viaProxy: boolean
	checkedAt: string
	source: string
	geo?: { isp?: string, asn?: number | string, region?: string, city?: string } | null
}

export type RunMode = 'connection' | 'services'

const SLICE = 512

// The name the client's save dialog proposes, also the browser download's.
const REPORT_FILE_NAME = 'Quenmoor-quality.png'

export const useQualityStore = defineStore('quality', () => {
	const connection = useConnectionStateStore()
	const nodes = useNodesStore()
	const probe = useProbeStore()

	const connectionResults = shallowRef<ReadonlyMap<string, ConnectionResult>>(new Map())
	const servicesResults = shallowRef<ReadonlyMap<string, ServicesResult>>(new Map())
	const history = shallowRef<History>(new Map())
	const running = ref(false)
	const runMode = ref<RunMode | null>(null)
	const runningServices = ref<ReadonlySet<string>>(new Set())
	const progress = ref(0)
	const total = ref(0)
	const runError = ref<Message>('')
	const servicesError = ref<Message>('')
	const exitInfo = ref<ExitReport | null>(null)
	const exitLoading = ref(false)
	const exitError = ref<Message>('')
	const withSpeed = ref(false)

	const runs = new RunCounter()
	const lookups = new RunCounter()
	let session: string | null = null

	function external(): boolean {
		return useSubscriptionsStore().profileKind === 'external'
	}

	// The selected node, or the one the automatic group chose.
	const currentNodeId = computed(() => {
		if (nodes.selectedNode !== AUTOMATIC_NODE_ID) {
			return nodes.selectedNode
		}
		const tag = nodes.automaticSelection?.tag
		return tag ? nodes.nodes.find(node => nodeTag(node.id, external()) === tag)?.id ?? '' : ''
	})
	const currentNode = computed(() => nodes.nodes.find(node => node.id === currentNodeId.value))

	// Anything else that runs in a probe session, or the connection's work.
	const blocked = computed(() => connection.busy || probe.testing || probe.speedTesting || probe.chainTesting)

	function probeConfigText(): string {
		const subscriptions = useSubscriptionsStore()
		return subscriptions.profileKind === 'external'
			? JSON.stringify(normalizeProfile(subscriptions.rawProfile).config)
			: subscriptions.rawProfile
	}

	function endSession(id: string | null): void {
		if (id === null) {
			return
		}
		if (session === id) {
			session = null
		}
		void bridge().then(facade => facade.probe.end(id)).catch(() => undefined)
	}

	function publishConnection(result: ConnectionResult): void {
		const copy = { ...result, samples: [...result.samples], checkedAt: new Date().toISOString() }
		connectionResults.value = new Map(connectionResults.value).set(result.nodeId, copy)
	}

	function publishServices(nodeId: string, items: UnlockItem[]): void {
		servicesResults.value = new Map(servicesResults.value).set(nodeId, { checkedAt: new Date().toISOString(), items: [...items] })
	}

	async function run(ids: readonly string[], mode: RunMode, services: readonly string[] = []): Promise<void> {
		if (running.value || blocked.value) {
			return
		}
		const facade = await bridge()
		if (!facade.facilities.probes || running.value || blocked.value) {
			return
		}
		const wanted = new Set(ids)
		const targets = nodes.nodes.filter(node => node.agentOnline && wanted.has(node.id))
		const setError = (message: Message) => {
			if (mode === 'services') {
				servicesError.value = message
			} else {
				runError.value = message
			}
		}
		if (targets.length === 0 || useSubscriptionsStore().rawProfile === '') {
			setError('nodes.nothingToTest')
			return
		}
		const current = runs.begin()
		runMode.value = mode
		running.value = true
		progress.value = 0
		total.value = targets.length
		setError('')
		runningServices.value = new Set(services)
		const speed = mode === 'connection' && withSpeed.value
		for (const node of targets) {
			if (mode === 'services') {
				const kept = (servicesResults.value.get(node.id)?.items ?? []).filter(item => !services.includes(item.serviceId))
				publishServices(node.id, kept)
			} else {
				const copy = new Map(connectionResults.value)
				copy.delete(node.id)
				connectionResults.value = copy
			}
		}
		const live = () => runs.isCurrent(current)
		try {
			for (let start = 0; start < targets.length && live(); start += SLICE) {
				const slice = targets.slice(start, start + SLICE)
				let begun: string | null = null
				try {
					begun = await facade.probe.begin(probeConfigText(), slice.map(node => nodeTag(node.id, external())))
					session = begun
					const id = begun
					await runPool(slice, Math.min(speed ? 1 : 2, slice.length), async node => {
						const tag = nodeTag(node.id, external())
						if (mode === 'services') {
							await servicesOf(id, node.id, tag, services, live)
						} else {
							await connectionOf(id, node.id, node.name, tag, speed, live)
						}
						if (live()) {
							progress.value++
						}
					}, live)
				} finally {
					endSession(begun)
				}
			}
		} catch (failure) {
			if (live()) {
				setError(errorText(failure))
			}
		} finally {
			if (live()) {
				running.value = false
				runMode.value = null
				runningServices.value = new Set()
			}
		}
	}

	async function servicesOf(session: string, nodeId: string, tag: string, services: readonly string[], live: () => boolean): Promise<void> {
		const facade = await bridge()
		const items = [...(servicesResults.value.get(nodeId)?.items ?? [])]
		try {
			for (const batch of batches(services)) {
				const answer = await facade.probe.unlock(session, tag, batch)
				if (answer.cancelled || !live()) {
					return
				}
				items.push(...readUnlockItems(answer.items))
				publishServices(nodeId, items)
			}
		} catch (failure) {
			if (live()) {
				servicesError.value = errorText(failure)
			}
		}
	}

	async function connectionOf(session: string, nodeId: string, name: string, tag: string, speed: boolean, live: () => boolean): Promise<void> {
		const facade = await bridge()
		const result: ConnectionResult = { nodeId, name, checkedAt: '', samples: [], download: null, upload: null }
		const fail = (failure: unknown) => {
			result.error ??= errorText(failure)
		}
		for (let i = 0; i < SAMPLES_PER_RUN; i++) {
			try {
				result.samples.push((await facade.probe.delay(session, tag)).delay)
			} catch (failure) {
				result.samples.push(null)
				fail(failure)
			}
			if (!live()) {
				return
			}
			publishConnection(result)
		}
		if (speed) {
			try {
				result.download = (await facade.probe.speed(session, tag)).mbps
			} catch (failure) {
				fail(failure)
			}
			if (!live()) {
				return
			}
			publishConnection(result)
			try {
				result.upload = (await facade.probe.speedUp(session, tag)).mbps
			} catch (failure) {
				fail(failure)
			}
		}
		if (!live()) {
			return
		}
		publishConnection(result)
		history.value = appendHistory(history.value, nodeId, {
			checkedAt: connectionResults.value.get(nodeId)?.checkedAt ?? new Date().toISOString(),
			samples: [...result.samples],
		})
	}

	function cancel(): void {
		runs.cancel()
		endSession(session)
		running.value = false
		runMode.value = null
		runningServices.value = new Set()
	}

	// The native service checks end at once: their batches answer "cancelled".
	function stopServiceChecks(): void {
		void bridge().then(facade => facade.checks.cancel()).catch(() => undefined)
	}

	// Stops a services run: the native checks first, then the probe session.
	function cancelServices(): void {
		stopServiceChecks()
		cancel()
	}

	// -- exit lookup

	function dropExit(): void {
		lookups.cancel()
		exitInfo.value = null
		exitLoading.value = false
	}

	async function lookUpExit(): Promise<void> {
		const facade = await bridge()
		if (exitLoading.value || blocked.value || !facade.facilities.probes) {
			return
		}
		const lookup = lookups.begin()
		const viaProxy = connection.connected
		exitLoading.value = true
		exitError.value = ''
		try {
			const answer = await facade.probe.exitInfo(viaProxy) as ExitReport
			if (lookups.isCurrent(lookup) && answer.viaProxy === viaProxy) {
				exitInfo.value = answer
			}
		} catch (failure) {
			if (lookups.isCurrent(lookup)) {
				exitError.value = failureText(failure, 'error.requestFailed')
			}
		} finally {
			if (lookups.isCurrent(lookup)) {
				exitLoading.value = false
			}
		}
	}

	watch([() => connection.phase, () => nodes.selectedNode, currentNodeId, () => connection.connectionMode,
		() => useConnectionChoicesStore().routeMode], dropExit)

	// A new profile: nothing measured of the old one applies.
	function resetForProfile(): void {
		cancel()
		dropExit()
		connectionResults.value = new Map()
		servicesResults.value = new Map()
		history.value = new Map()
		servicesError.value = ''
		runError.value = ''
	}
	watch(() => useSubscriptionsStore().rawProfile, resetForProfile)

	// Saves the report image: through the browser's download in a page of the
	// headless client, else in the client's save dialog. Answers whether it
	// was saved (not when the user closed the dialog).
	async function saveReport(png: Uint8Array): Promise<boolean> {
		if (inBrowserPage) {
			downloadBlob(new Blob([new Uint8Array(png)], { type: 'image/png' }), REPORT_FILE_NAME)
			return true
		}
		return (await bridge()).checks.saveReport(Array.from(png))
	}

	// Whether the next connection run measures speed too.
	function setWithSpeed(flag: boolean): void {
		withSpeed.value = flag
	}

	return Object.assign(readOnlyState({
		connectionResults, servicesResults, history, running, runMode, runningServices, progress, total, runError, servicesError,
		exitInfo, exitLoading, exitError, withSpeed,
	}), {
		currentNodeId, currentNode, blocked, setWithSpeed, run, cancel, stopServiceChecks, cancelServices, lookUpExit, dropExit,
		resetForProfile, saveReport,
	})
})
