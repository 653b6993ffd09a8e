import { defineStore } from 'pinia'
import { computed, readonly, ref } from 'vue'

import { failureText } from '@/bridge/errors'
import { connection, getVersion, isNative, listen, onDisconnect, type UnlistenFn } from '@/bridge/host'

// The state of the link to the native side, as the shell shows it.

// Emitted by the native side when another start of the client hands over a
// quenmoor:// link.
export const DEEP_LINK_EVENT = 'deep-link://new-url'

export type BridgeStatus = 'preview' | 'connecting' | 'connected' | 'disconnected' | 'failed'

export interface HostInfo {
	label: string | null
	connected: boolean
}

// Deep-link payloads are a URL or a list of URLs.
function describePayload(payload: unknown): string {
	if (typeof payload === 'string') {
		return payload
	}
	if (Array.isArray(payload) && payload.every(item => typeof item === 'string')) {
		return payload.join(' ')
	}
	return JSON.stringify(payload)
}

export const useHostStore = defineStore('host', () => {
	const host = ref<HostInfo>({ label: null, connected: false })
	const status = ref<BridgeStatus>(isNative ? 'connecting' : 'preview')
	const version = ref<string | null>(null)
	const failure = ref<string | null>(null)
	const lastEvent = ref<string | null>(null)

	let starting: Promise<void> | null = null
	let unlistenDeepLink: UnlistenFn | null = null

	const statusLine = computed(() => {
		switch (status.value) {
		case 'preview':
			return 'preview (no native side)'
		case 'connecting':
			return 'connecting'
		case 'connected':
			return `connected ${version.value ?? ''}`.trim()
		case 'disconnected':
			return 'disconnected'
		case 'failed':
			return `failed: ${failure.value ?? ''}`
		}
	})

	// The deep-link listener is registered before the status says connected,
	// so that a hand-over seen after "connected" is never missed.
	async function connect(): Promise<void> {
		if (!isNative) {
			return
		}
		onDisconnect(() => {
			host.value = { ...host.value, connected: false }
			status.value = 'disconnected'
		})
		try {
			const info = await connection()
			unlistenDeepLink = await listen<unknown>(DEEP_LINK_EVENT, payload => {
				lastEvent.value = describePayload(payload)
			})
			version.value = await getVersion()
			host.value = { label: info.label, connected: true }
			status.value = 'connected'
		} catch (error) {
			failure.value = failureText(error, 'bridge.failed')
			status.value = 'failed'
		}
	}

	// Connects once; later calls share the first attempt.
	function start(): Promise<void> {
		starting ??= connect()
		return starting
	}

	function stop(): void {
		unlistenDeepLink?.()
		unlistenDeepLink = null
	}

	return {
		host: readonly(host),
		status: readonly(status),
		statusLine,
		version: readonly(version),
		failure: readonly(failure),
		lastEvent: readonly(lastEvent),
		start,
		stop,
	}
})
