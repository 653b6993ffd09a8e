import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'

import type { ProbeDelay, SpeedResult } from '@/bridge/types'
import { AUTOMATIC_NODE_ID, type Config, nodeTag } from '@/domain/config/selectors'
import { keyWithValues, type Message } from '@/domain/i18n/message'
import { chainProbeConfig } from '@/domain/probe/chainConfig'
import { errorText } from '@/domain/nativeError'
import {
	automaticLatencyLabel, automaticLatencyTone, availableCount, connectionSetupLabel, delayTone, type LatencyTone,
	nodeLatencyLabel, nodeLatencyTone, type ProbeState, sortByLatency, type Tone, workerCount,
} from '@/domain/probe/latency'
import { RunCounter, runPool } from '@/domain/probe/runs'
import { normalizeProfile } from '@/domain/subscription/normalize'
import { bridge } from '@/services/bridge'
import { useConnectionStateStore } from './connectionState'
import { useNodesStore } from './nodes'
import { readOnlyState } from './readOnly'
import { useSubscriptionsStore } from './subscriptions'

// Every measurement that runs in a probe session of the native side: the
// latency test of many nodes, the chain test and the speed test of one
// node, with their states and results. The native side runs one session at
// a time; the busy checks below keep the tests apart, so one session slot
// is enough. The figures a latency test measures are the nodes store's: the
// app layer (`@/app/probe`) hands in where they go, and tells the user what
// a test refused.

export const DEFAULT_PROBE_CONCURRENCY = 16

// What became of a latency or chain test: `refused` names why it did not
// begin (for the user), `summary` is the summary of a latency test that ran
// to its end.
export interface TestOutcome {
	refused?: Message
	summary?: Message
}

// Where a latency test puts each node's figures: the delays measured, or
// undefined when the node's test failed.
export type LatencyRecorder = (id: string, measured: ProbeDelay | undefined) => void

function without<T>(map: ReadonlyMap<string, T>, ids: Iterable<string>): Map<string, T> {
	const copy = new Map(map)
	for (const id of ids) {
		copy.delete(id)
	}
	return copy
}

export const useProbeStore = defineStore('probe', () => {
	const nodes = useNodesStore()
	const connection = useConnectionStateStore()

	const testing = ref(false)
	const probeCancelling = ref(false)
	const probeSummary = ref<Message>('')
	const probeStates = shallowRef<ReadonlyMap<string, ProbeState>>(new Map())
	const probeErrors = shallowRef<ReadonlyMap<string, string>>(new Map())
	const probeProgress = ref(0)
	const probeTotal = ref(0)
	const probeConcurrency = ref(DEFAULT_PROBE_CONCURRENCY)
	const qualityTesting = ref(false)
	const speedTesting = ref(false)
	const speedProgressMbps = ref(0)
	const speedPing = ref<number | null>(null)
	const speedResult = ref<SpeedResult | null>(null)
	const speedUpProgressMbps = ref(0)
	const speedUpResult = ref<SpeedResult | null>(null)
	const speedError = ref('')
	const chainTesting = ref(false)
	const chainDelay = ref<number | null>(null)
	const chainError = ref('')

	const latencyRuns = new RunCounter()
	const chainRuns = new RunCounter()
	const speedRuns = new RunCounter()
	let session: string | null = null

	// The latency order is frozen while a test runs so the list does not move
	// on every result.
	const sortSnapshot = shallowRef<{ latencies: ReadonlyMap<string, number>, cold: ReadonlyMap<string, number> }>(
		{ latencies: new Map(), cold: new Map() })
	watch(() => [nodes.latencies, nodes.coldLatencies] as const, ([latencies, cold]) => {
		if (!testing.value) {
			sortSnapshot.value = { latencies, cold }
		}
	}, { immediate: true })
	watch(testing, running => {
		if (!running) {
			sortSnapshot.value = { latencies: nodes.latencies, cold: nodes.coldLatencies }
		}
	})
	const sortedNodes = computed(() => nodes.nodeSort === 'latency'
		? sortByLatency(nodes.nodes, sortSnapshot.value.latencies, sortSnapshot.value.cold)
		: nodes.nodes)

	function external(): boolean {
		return useSubscriptionsStore().profileKind === 'external'
	}

	function tagOf(id: string): string {
		return nodeTag(id, external())
	}

	// The configuration a probe session starts from: the normalised profile
	// for imported subscriptions, the stored text otherwise.
	function probeConfigText(): string {
		const subscriptions = useSubscriptionsStore()
		return subscriptions.profileKind === 'external'
			? JSON.stringify(normalizeProfile(subscriptions.rawProfile).config)
			: subscriptions.rawProfile
	}

	async function desktopWithProfile(): Promise<boolean> {
		const facade = await bridge()
		return facade.facilities.probes && useSubscriptionsStore().rawProfile !== ''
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

	function setStates(states: Map<string, ProbeState>): void {
		probeStates.value = states
	}

	// -- latency test

	// The latency test of the online nodes (of `ids` only, when given); a
	// second press while it runs stops it. `record` takes each node's figures.
	async function testLatencies(ids: readonly string[] | undefined, record: LatencyRecorder): Promise<TestOutcome> {
		if (qualityTesting.value || speedTesting.value || chainTesting.value) {
			return { refused: 'nodes.testBusy' }
		}
		if (testing.value) {
			cancelProbes()
			probeSummary.value = 'nodes.stoppingTest'
			return {}
		}
		if (!await desktopWithProfile()) {
			return { refused: 'nodes.testNeedsDesktop' }
		}
		// A second press while this one waited for the bridge started first.
		if (testing.value || speedTesting.value || chainTesting.value) {
			return {}
		}
		const run = latencyRuns.begin()
		const wanted = ids ? new Set(ids) : null
		const candidates = nodes.nodes.filter(node => node.agentOnline && (wanted === null || wanted.has(node.id)))
		if (candidates.length === 0) {
			probeSummary.value = 'nodes.nothingToTest'
			return {}
		}
		testing.value = true
		probeCancelling.value = false
		probeProgress.value = 0
		probeTotal.value = candidates.length
		const queued = new Map(wanted ? probeStates.value : [])
		for (const node of candidates) {
			queued.set(node.id, 'queued')
		}
		setStates(queued)
		probeErrors.value = without(probeErrors.value, candidates.map(node => node.id))
		probeSummary.value = 'nodes.preparingTest'
		const started = performance.now()
		let begun: string | null = null
		let summary: Message | undefined
		try {
			const facade = await bridge()
			begun = await facade.probe.begin(probeConfigText(), candidates.map(node => tagOf(node.id)))
			session = begun
			if (!latencyRuns.isCurrent(run)) {
				return {}
			}
			let successes = 0
			await runPool(candidates, workerCount(probeConcurrency.value, candidates.length), async node => {
				setStates(new Map(probeStates.value).set(node.id, 'testing'))
				let outcome: { ok: true, delay: number, coldDelay: number, warmed: boolean } | { ok: false, error: string }
				try {
					const measured = await facade.probe.delay(begun as string, tagOf(node.id))
					outcome = { ok: true, ...measured }
				} catch (error) {
					outcome = { ok: false, error: errorText(error) }
				}
				if (!latencyRuns.isCurrent(run)) {
					return
				}
				if (outcome.ok) {
					record(node.id, { delay: outcome.delay, coldDelay: outcome.coldDelay, warmed: outcome.warmed })
					setStates(new Map(probeStates.value).set(node.id, 'success'))
					successes++
				} else {
					record(node.id, undefined)
					setStates(new Map(probeStates.value).set(node.id, 'failed'))
					probeErrors.value = new Map(probeErrors.value).set(node.id, outcome.error)
				}
				probeProgress.value++
				probeSummary.value = keyWithValues('nodes.testProgress', {
					done: probeProgress.value, total: candidates.length, count: successes,
				})
			}, () => latencyRuns.isCurrent(run))
			if (latencyRuns.isCurrent(run)) {
				summary = keyWithValues('nodes.testSummary', {
					count: successes,
					total: candidates.length,
					seconds: Math.round((performance.now() - started) / 100) / 10,
				})
				probeSummary.value = summary
			}
		} catch (error) {
			if (latencyRuns.isCurrent(run)) {
				probeSummary.value = keyWithValues('nodes.testFailed', { error: errorText(error) })
			}
		} finally {
			endSession(begun)
			testing.value = false
			probeCancelling.value = false
			setStates(new Map([...probeStates.value].filter(([, state]) => state === 'success' || state === 'failed')))
			if (probeSummary.value === 'nodes.stoppingTest') {
				probeSummary.value = ''
			}
		}
		return summary === undefined ? {} : { summary }
	}

	function cancelProbes(): void {
		latencyRuns.cancel()
		if (testing.value) {
			probeCancelling.value = true
		}
		endSession(session)
	}

	// -- chain test

	// The chain test of `ids` (entry hop first); a second press while it
	// runs stops it.
	async function testChain(ids: readonly string[]): Promise<TestOutcome> {
		if (chainTesting.value) {
			chainRuns.cancel()
			endSession(session)
			chainTesting.value = false
			return {}
		}
		if (ids.length < 2) {
			return {}
		}
		if (testing.value || qualityTesting.value || speedTesting.value) {
			return { refused: 'nodes.testBusy' }
		}
		if (!await desktopWithProfile()) {
			return { refused: 'nodes.testNeedsDesktop' }
		}
		if (chainTesting.value || testing.value || speedTesting.value) {
			return {}
		}
		const run = chainRuns.begin()
		chainTesting.value = true
		chainDelay.value = null
		chainError.value = ''
		let begun: string | null = null
		try {
			const subscriptions = useSubscriptionsStore()
			const base = (subscriptions.profileKind === 'external'
				? normalizeProfile(subscriptions.rawProfile).config
				: JSON.parse(subscriptions.rawProfile)) as Config
			const tags = ids.map(tagOf)
			const built = chainProbeConfig(base, tags)
			if ('error' in built) {
				throw new Error(built.error)
			}
			const exit = tags[tags.length - 1] as string
			const facade = await bridge()
			begun = await facade.probe.begin(JSON.stringify(built.config), [exit])
			session = begun
			const measured = await facade.probe.delay(begun, exit)
			if (chainRuns.isCurrent(run)) {
				chainDelay.value = measured.delay
			}
		} catch (error) {
			if (chainRuns.isCurrent(run)) {
				chainError.value = errorText(error)
			}
		} finally {
			endSession(begun)
			if (chainRuns.isCurrent(run)) {
				chainTesting.value = false
			}
		}
		return {}
	}

	function clearChainTest(): void {
		chainDelay.value = null
		chainError.value = ''
	}

	// -- speed test

	function speedTarget(id?: string): string | undefined {
		if (id) {
			return id
		}
		if (nodes.selectedNode !== AUTOMATIC_NODE_ID) {
			return nodes.selectedNode || undefined
		}
		const tag = nodes.automaticSelection?.tag
		return tag ? nodes.nodes.find(node => tagOf(node.id) === tag)?.id : undefined
	}

	async function testSpeed(id?: string): Promise<void> {
		if (speedTesting.value) {
			return
		}
		if (testing.value || qualityTesting.value || chainTesting.value) {
			speedError.value = 'nodes.testBusy'
			return
		}
		const target = speedTarget(id)
		if (!target || !await desktopWithProfile()) {
			speedError.value = 'nodes.testNeedsDesktop'
			return
		}
		if (speedTesting.value || testing.value || chainTesting.value) {
			return
		}
		const run = speedRuns.begin()
		speedTesting.value = true
		speedResult.value = null
		speedPing.value = null
		speedUpResult.value = null
		speedError.value = ''
		speedProgressMbps.value = 0
		speedUpProgressMbps.value = 0
		const live = () => speedRuns.isCurrent(run) && speedTesting.value
		const facade = await bridge()
		const unlisten = await Promise.all([
			facade.probe.onSpeedProgress(progress => {
				if (live()) {
					speedProgressMbps.value = progress.mbps
				}
			}),
			facade.probe.onSpeedUpProgress(progress => {
				if (live()) {
					speedUpProgressMbps.value = progress.mbps
				}
			}),
		])
		let begun: string | null = null
		try {
			const tag = tagOf(target)
			begun = await facade.probe.begin(probeConfigText(), [tag])
			session = begun
			try {
				const ping = await facade.probe.delay(begun, tag)
				if (speedRuns.isCurrent(run)) {
					speedPing.value = ping.delay
				}
			} catch {
				// The speed test goes on without a ping figure.
			}
			if (!speedRuns.isCurrent(run)) {
				return
			}
			const down = await facade.probe.speed(begun, tag)
			if (!speedRuns.isCurrent(run)) {
				return
			}
			speedResult.value = down
			speedProgressMbps.value = down.mbps
			try {
				const up = await facade.probe.speedUp(begun, tag)
				if (speedRuns.isCurrent(run)) {
					speedUpResult.value = up
					speedUpProgressMbps.value = up.mbps
				}
			} catch {
				// A failed upload leaves the download result standing.
			}
		} catch (error) {
			if (speedRuns.isCurrent(run)) {
				speedError.value = errorText(error)
			}
		} finally {
			for (const stop of unlisten) {
				stop()
			}
			endSession(begun)
			if (speedRuns.isCurrent(run)) {
				speedTesting.value = false
			}
		}
	}

	function cancelSpeedTest(): void {
		speedRuns.cancel()
		endSession(session)
		speedTesting.value = false
		speedProgressMbps.value = 0
		speedUpProgressMbps.value = 0
	}

	function setProbeConcurrency(count: number): void {
		probeConcurrency.value = count
	}

	// The quality store's run, which shares the measuring with the tests here.
	function setQualityTesting(running: boolean): void {
		qualityTesting.value = running
	}

	// A new profile: no test of the old one goes on, and none of its states
	// applies (its figures are the nodes store's to drop).
	function resetForProfile(): void {
		cancelProbes()
		setStates(new Map())
		probeErrors.value = new Map()
		probeSummary.value = ''
	}

	// -- tones and labels

	function latencyView(id: string) {
		return {
			node: nodes.nodes.find(node => node.id === id),
			state: probeStates.value.get(id),
			latency: nodes.latencies.get(id),
			error: probeErrors.value.get(id),
		}
	}

	// The group's choice is read only while it carries the connection; with
	// a fixed node in use nothing is being tested, so the entry must not read
	// "Testing" for as long as the connection lasts.
	function automaticInUse(): boolean {
		return connection.connected && nodes.selectedNode === AUTOMATIC_NODE_ID
	}

	function latencyTone(id: string): LatencyTone {
		return id === AUTOMATIC_NODE_ID
			? automaticLatencyTone(automaticInUse(), nodes.automaticSelection?.delay)
			: nodeLatencyTone(latencyView(id))
	}

	function latencyLabel(id: string): Message {
		return id === AUTOMATIC_NODE_ID
			? automaticLatencyLabel(connection.connected, nodes.automaticSelection?.delay, automaticInUse())
			: nodeLatencyLabel(latencyView(id))
	}

	// The connection set-up figure of a node's card, or ''.
	function setupLabel(id: string): Message | '' {
		return id === AUTOMATIC_NODE_ID ? '' : connectionSetupLabel(latencyView(id), nodes.coldLatencies.get(id))
	}

	// Online nodes that did not fail their last test.
	const availableNodes = computed(() => availableCount(nodes.nodes, probeStates.value))

	return Object.assign(readOnlyState({
		testing, probeCancelling, probeSummary, probeStates, probeErrors, probeProgress, probeTotal, probeConcurrency,
		qualityTesting, speedTesting, speedProgressMbps, speedPing, speedResult, speedUpProgressMbps, speedUpResult, speedError,
		chainTesting, chainDelay, chainError,
	}), {
		sortedNodes, availableNodes, setProbeConcurrency, setQualityTesting,
		testLatencies, cancelProbes, testChain, clearChainTest, testSpeed, cancelSpeedTest, resetForProfile,
		delayTone: (ms: number): Tone => delayTone(ms), latencyTone, latencyLabel, setupLabel,
	})
}, {
	persist: {
		pick: ['probeConcurrency'],
		setting: 'probeConcurrency',
		restore: saved => {
			const value = Number(saved.probeConcurrency)
			return Number.isInteger(value) && value >= 1 && value <= 64 ? { probeConcurrency: value } : {}
		},
	},
})
