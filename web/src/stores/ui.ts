import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'

import { AUTOMATIC_GROUP_TAG, AUTOMATIC_NODE_ID, groupLeaf, nodeTag } from '@/domain/config/selectors'
import { formatBytes, formatDuration } from '@/domain/format'
import { keyWithValues, literal } from '@/domain/i18n/message'
import { neutraliseShownText } from '@/domain/shownText'
import { regionCode } from '@/domain/subscription/region'
import { readPageState, writePageState } from '@/services/pageState'
import { useConnectionStateStore } from './connectionState'
import { useI18nStore } from './i18n'
import { useNodesStore } from './nodes'
import { readOnlyState } from './readOnly'
import { useSubscriptionsStore } from './subscriptions'

// Theme, the current page and the texts the shell derives from the stores.

export type Theme = 'system' | 'light' | 'dark'
export const PAGE_KEYS = ['home', 'nodes', 'sub', 'connections', 'logs', 'network', 'lan', 'settings', 'help'] as const
export type PageKey = typeof PAGE_KEYS[number]

export const PAGE_TITLES: Record<PageKey, string> = {
	home: 'nav.overview',
	nodes: 'nav.nodes',
	sub: 'nav.subscriptions',
	connections: 'nav.connections',
	logs: 'nav.logs',
	network: 'nav.networkCheck',
	lan: 'nav.lanTransfer',
	settings: 'nav.settings',
	help: 'nav.help',
}

export const NAVIGATION: ReadonlyArray<{ key: PageKey, label: string, icon: string }> = [
	{ key: 'home', label: 'nav.overview', icon: 'house' },
	{ key: 'nodes', label: 'nav.nodes', icon: 'layers' },
	{ key: 'sub', label: 'nav.subscriptions', icon: 'rss' },
	{ key: 'connections', label: 'nav.connections', icon: 'network' },
	{ key: 'logs', label: 'nav.logs', icon: 'scroll-text' },
	{ key: 'network', label: 'nav.networkCheck', icon: 'radar' },
	{ key: 'lan', label: 'nav.lanTransfer', icon: 'share' },
	{ key: 'settings', label: 'nav.settings', icon: 'settings' },
]

const PHASE_LABELS: Record<string, string> = {
	IDLE: 'status.idle',
	PREPARING: 'status.preparing',
	CONNECTING: 'status.connecting',
	CONNECTED: 'status.connected',
	RECONNECTING: 'status.reconnecting',
	DISCONNECTING: 'status.disconnecting',
	FAILED: 'status.failed',
}

export function phaseLabel(phase: string): string {
	return PHASE_LABELS[phase] ?? 'status.unknown'
}

export const useUiStore = defineStore('ui', () => {
	const connection = useConnectionStateStore()
	const nodes = useNodesStore()
	const i18n = useI18nStore()

	const theme = ref<Theme>('system')
	// The current page outlives the page itself (see pageState).
	const kept = readPageState('tab')
	const tab = ref<PageKey>(PAGE_KEYS.includes(kept as PageKey) ? kept as PageKey : 'home')
	watch(tab, next => writePageState('tab', next), { flush: 'sync' })
	// A settings category (and the id of a card in it) that another page
	// asked the settings page to show; the settings page takes and clears it.
	const settingsTarget = ref<{ category: string, card: string } | null>(null)
	const connectedSince = ref<number | null>(null)
	const now = ref(Date.now())
	const prefersDark = ref(false)
	let clock: ReturnType<typeof setInterval> | null = null
	let media: MediaQueryList | null = null
	const onScheme = (event: MediaQueryListEvent) => {
		prefersDark.value = event.matches
	}

	const title = computed(() => PAGE_TITLES[tab.value] ?? 'nav.help')
	const label = computed(() => phaseLabel(connection.phase))
	// A core that ended by itself and is being restarted: the connection
	// is coming back, and every page says which attempt this is.
	const restartText = computed(() => connection.restart === null ? ''
		: i18n.t(keyWithValues('status.reconnectAttempt', { attempt: connection.restart.attempt, limit: connection.restart.limit })))
	// A restarted core serves but keeps failing: no steady connection.
	const failingText = computed(() => connection.failing === null ? ''
		: i18n.t(keyWithValues('status.coreFailingRestart', { attempt: connection.failing.attempt, limit: connection.failing.limit })))
	const phaseTone = computed(() => {
		if (connection.connectionAction !== null) {
			return 'fair'
		}
		if (connection.failing !== null || (connection.connected && connection.nodeUnanswered)) {
			return 'bad'
		}
		return connection.phase === 'CONNECTED' ? 'good' : connection.phase === 'FAILED' ? 'bad' : connection.phase === 'IDLE' ? 'idle' : 'fair'
	})

	const external = computed(() => useSubscriptionsStore().profileKind === 'external')
	const automaticNodeName = computed(() => {
		const tag = nodes.automaticSelection?.tag
		return tag ? nodes.nodes.find(node => nodeTag(node.id, external.value) === tag)?.name ?? '' : ''
	})
	const selectedNodeName = computed(() => {
		if (nodes.selectedNode === AUTOMATIC_NODE_ID) {
			const automatic = i18n.t('nodes.automatic')
			return automaticNodeName.value ? `${automatic} · ${automaticNodeName.value}` : automatic
		}
		return nodes.selected?.name ?? i18n.t('nodes.notSelected')
	})
	const selectedRegionLabel = computed(() => {
		let node = nodes.selected
		if (nodes.isAutomatic) {
			const tag = nodes.automaticSelection?.tag
			node = tag ? nodes.nodes.find(item => nodeTag(item.id, external.value) === tag) : undefined
			const code = node ? regionCode(i18n.t(node.region), node.name) : ''
			return code || 'AUTO'
		}
		return (node ? regionCode(i18n.t(node.region), node.name) : '') || '··'
	})
	const selectedLatencyText = computed(() => {
		if (!nodes.selectedNode) {
			return ''
		}
		if (nodes.isAutomatic) {
			const delay = nodes.automaticSelection?.delay
			return connection.connected && delay ? `${delay} ms` : ''
		}
		const latency = nodes.latencies.get(nodes.selectedNode)
		return latency ? `${latency} ms` : ''
	})
	// An outbound of the running profile by the name the pages give it.
	function outboundName(tag: string): string {
		if (tag === 'direct') {
			return i18n.t('connections.direct')
		}
		if (tag === AUTOMATIC_GROUP_TAG) {
			return i18n.t('nodes.automatic')
		}
		return nodes.nodes.find(node => nodeTag(node.id, external.value) === tag)?.name ?? (neutraliseShownText(tag) || '\uFFFD')
	}
	// When the profile's own rules send the traffic to a group that the
	// node pick does not change, that group carries it: its name and the
	// member the core uses for it now, as the native side follows them.
	const carrierLeaf = computed(() => connection.upOrRestarting && connection.carrier !== null
		? groupLeaf(connection.carrier, connection.groups) : undefined)
	const carrierName = computed(() => {
		if (!connection.upOrRestarting || connection.carrier === null) {
			return ''
		}
		const group = outboundName(connection.carrier)
		return carrierLeaf.value === undefined ? group : `${group} · ${outboundName(carrierLeaf.value)}`
	})
	// Before a connect, what the next one will use in the pick's place: the
	// group the stored profile's rules send the traffic to, as the native
	// side works it out for every page, and the member that group used
	// when the last core ran this subscription, where that is known.
	const upcomingCarrier = computed(() => {
		const stored = connection.storedProfile
		if (connection.connected || connection.restart !== null || stored === null || !stored.carrier
			|| stored.subscription !== useSubscriptionsStore().activeExternalId) {
			return null
		}
		return stored.carrier
	})
	const upcomingLeaf = computed(() => {
		const last = connection.lastGroups
		return upcomingCarrier.value === null || last === null || last.subscription !== connection.storedProfile?.subscription
			? undefined : groupLeaf(upcomingCarrier.value, last.members)
	})
	// Traffic that goes out directly, past every node, as the native side
	// works it out from the profile the core runs (or the next connect
	// runs): Direct routing, or rules whose catch-all is the direct way.
	const carriesDirect = computed(() => (connection.upOrRestarting ? connection.carrier : upcomingCarrier.value) === 'direct')
	const upcomingName = computed(() => upcomingCarrier.value === null ? ''
		: upcomingCarrier.value === 'direct' ? outboundName('direct')
			: i18n.t(keyWithValues('overview.carrierAtConnect', { group: literal(outboundName(upcomingCarrier.value)) })))
	const upcomingLastText = computed(() => upcomingLeaf.value === undefined ? ''
		: i18n.t(keyWithValues('overview.carrierLastMember', { node: literal(outboundName(upcomingLeaf.value)) })))
	const carrierNode = computed(() => {
		const leaf = connection.upOrRestarting ? carrierLeaf.value : upcomingLeaf.value
		return leaf === undefined ? undefined : nodes.nodes.find(node => nodeTag(node.id, external.value) === leaf)
	})
	// What the pages name as carrying the traffic, with its region and
	// latency: while connected what does, before a connect what will.
	const routeName = computed(() => carrierName.value || upcomingName.value)
	const nodeInUseName = computed(() => routeName.value || selectedNodeName.value)
	const nodeInUseRegionLabel = computed(() => {
		if (routeName.value === '') {
			return selectedRegionLabel.value
		}
		const node = carrierNode.value
		return (node ? regionCode(i18n.t(node.region), node.name) : '') || '··'
	})
	const nodeInUseLatencyText = computed(() => {
		if (routeName.value === '') {
			return selectedLatencyText.value
		}
		const latency = carrierNode.value ? nodes.latencies.get(carrierNode.value.id) : undefined
		return latency ? `${latency} ms` : ''
	})
	const statusChipText = computed(() => {
		if (connection.connectionAction !== null) {
			return i18n.t(connection.connectionAction === 'connect' ? 'status.connecting' : 'status.disconnecting')
		}
		if (restartText.value !== '') {
			return restartText.value
		}
		if (failingText.value !== '') {
			return failingText.value
		}
		const parts = [i18n.t(connection.connected && connection.nodeUnanswered ? 'status.nodeNotAnswering' : label.value)]
		if (connection.connected && (nodes.selectedNode || carrierName.value !== '')) {
			parts.push(nodeInUseName.value)
		}
		if (connection.connected) {
			parts.push(nodeInUseLatencyText.value)
		} else if (upcomingCarrier.value !== null) {
			parts.push(outboundName(upcomingCarrier.value))
		}
		return parts.filter(part => part !== '').join(' · ')
	})
	const connectionNodeNames = computed(() => {
		const names: Record<string, string> = {
			select: i18n.t('connections.selector'),
			direct: i18n.t('connections.direct'),
			[AUTOMATIC_GROUP_TAG]: i18n.t('nodes.automatic'),
		}
		for (const node of nodes.nodes) {
			names[nodeTag(node.id, external.value)] = node.name
		}
		return names
	})
	// The native side's count when it gave one; this page's own otherwise.
	const connectionStart = computed(() => connection.connectedAt ?? connectedSince.value)
	// While no core serves the age stands where the core went away.
	const connectionDuration = computed(() => {
		if (connection.heldAge !== null) {
			return formatDuration(connection.heldAge)
		}
		if (connection.restart !== null) {
			return ''
		}
		return connection.connected && connectionStart.value !== null ? formatDuration(Math.max(0, now.value - connectionStart.value)) : ''
	})

	watch(() => connection.connected, isConnected => {
		if (isConnected) {
			connectedSince.value ??= Date.now()
			now.value = Date.now()
			clock ??= setInterval(() => {
				now.value = Date.now()
			}, 1000)
		} else {
			connectedSince.value = null
			if (clock !== null) {
				clearInterval(clock)
				clock = null
			}
		}
	}, { immediate: true })

	function applyTheme(): void {
		if (typeof document === 'undefined') {
			return
		}
		const root = document.documentElement
		root.dataset.theme = theme.value === 'system' ? (prefersDark.value ? 'dark' : 'light') : theme.value
		root.lang = i18n.locale
	}

	function startTheme(): void {
		if (typeof window !== 'undefined' && typeof window.matchMedia === 'function' && media === null) {
			media = window.matchMedia('(prefers-color-scheme: dark)')
			prefersDark.value = media.matches
			media.addEventListener('change', onScheme)
		}
		applyTheme()
	}
	watch([theme, () => i18n.locale, prefersDark], applyTheme)

	function teardown(): void {
		if (clock !== null) {
			clearInterval(clock)
			clock = null
		}
		media?.removeEventListener('change', onScheme)
		media = null
	}

	function showPage(key: PageKey): void {
		tab.value = key
	}

	function setTheme(next: Theme): void {
		theme.value = next
	}

	// The settings page takes the target another page asked for, once.
	function takeSettingsTarget(): { category: string, card: string } | null {
		const target = settingsTarget.value
		settingsTarget.value = null
		return target
	}

	function openSettings(category: string, card = ''): void {
		settingsTarget.value = { category, card }
		tab.value = 'settings'
	}

	// Sizes with the interface language's decimal mark.
	const fmt = (value: number): string => formatBytes(value, i18n.locale)

	return Object.assign(readOnlyState({ theme, tab, settingsTarget }), {
		navigation: NAVIGATION, title, label, restartText, failingText, carriesDirect, phaseTone, statusChipText, selectedNodeName, automaticNodeName,
		carrierLeaf, carrierName, carrierNode, upcomingCarrier, upcomingLeaf, upcomingName, upcomingLastText, routeName, nodeInUseName, nodeInUseRegionLabel, nodeInUseLatencyText, outboundName,
		selectedRegionLabel, selectedLatencyText, connectionNodeNames, connectionDuration, fmt,
		startTheme, teardown, showPage, setTheme, takeSettingsTarget, openSettings,
	})
}, {
	persist: {
		pick: ['theme'],
		setting: 'theme',
		restore: saved => ['system', 'light', 'dark'].includes(saved.theme as string) ? { theme: saved.theme } : {},
	},
})
