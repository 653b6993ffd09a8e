import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

import type { NetworkCheckAnswer } from '@/domain/netcheck/verdicts'
import { confirmations } from '@/services/confirmations'
import { useConnectionStateStore } from './connectionState'
import { useNetworkCheckStore } from './networkCheck'
import { useNodesStore } from './nodes'
import { installFakeBridge } from './testing/fakeBridge'

// A web view without WebRTC: the probe has no peer connection to make.
vi.mock('@/domain/netcheck/webrtc', async importOriginal => ({
	...await importOriginal<typeof import('@/domain/netcheck/webrtc')>(),
	browserPeerFactory: () => () => null,
}))

const ANSWER: NetworkCheckAnswer = {
	localOk: true, proxy: 'ok', dnsOk: false, exitIp: '8.8.4.4', directIp: '1.1.1.1', ipv6Ip: '', proxyIpv6Ip: '',
	connected: true, mode: 'tun', tunIpv6: false, repair: { connection: 'ok', systemProxy: null, systemProxyError: null },
}

describe('network check', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('fills the tiles and verdicts; a web view without WebRTC says the probe could not run', async () => {
		installFakeBridge({ network_check: () => ANSWER })
		const check = useNetworkCheckStore()
		await check.runCheck()
		expect(check.runState).toBe('done')
		expect([check.local.text, check.proxy.text, check.dns.text, check.exit.text])
			.toEqual(['check.localOk', 'check.proxyOk', 'check.dnsFail', '8.8.4.4'])
		expect([check.dnsLeak.text, check.ipv6Leak.text, check.webrtcLeak.text])
			.toEqual(['check.dnsLeakTun', 'check.ipv6Closed', 'check.webrtcOff'])
		expect(check.checkedAt).not.toBe('')
	})

	it('a failed check keeps the tiles pending and computes only the WebRTC verdict', async () => {
		installFakeBridge({ network_check: () => Promise.reject('native.connectionStateBusy') })
		const check = useNetworkCheckStore()
		await check.runCheck()
		expect(check.error).toBe('native.connectionStateBusy')
		expect(check.local.text).toBe('check.pending')
		expect(check.dnsLeak.text).toBe('check.notRun')
		expect(check.webrtcLeak.text).toBe('check.webrtcOff')
	})

	it('a node change while the check runs discards its answer', async () => {
		let answer: (value: NetworkCheckAnswer) => void = () => undefined
		installFakeBridge({ network_check: () => new Promise(resolve => { answer = resolve }) })
		const check = useNetworkCheckStore()
		const running = check.runCheck()
		await new Promise(resolve => setTimeout(resolve, 0))
		useNodesStore().$patch({ selectedNode: 'other' })
		await nextTick()
		answer(ANSWER)
		await running
		expect(check.runState).toBe('idle')
		expect(check.local.text).toBe('check.pending')
	})
})

describe('network repair', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('reads the items from a check; a refused confirmation restores them', async () => {
		const bridge = installFakeBridge({ network_check: () => ANSWER })
		const check = useNetworkCheckStore()
		await check.detect()
		expect(check.repairStates).toEqual({ connection: 'ok', systemProxy: 'off', dns: 'problem' })
		const refused = check.repair(async () => '', ['dns'])
		await new Promise(resolve => setTimeout(resolve, 0))
		expect(check.repairStates.dns).toBe('pending')
		confirmations.cancel()
		await refused
		expect(check.repairStates).toEqual({ connection: 'ok', systemProxy: 'off', dns: 'problem' })
		expect(bridge.names()).not.toContain('flush_dns_cache')
	})

	it('a resolver without a cache to flush shows the native answer, not success', async () => {
		installFakeBridge({ network_check: () => ANSWER, flush_dns_cache: () => Promise.reject('native.dnsFlushUnsupported') })
		useConnectionStateStore().$patch({ phase: 'IDLE' })
		const check = useNetworkCheckStore()
		await check.detect()
		const repairing = check.repair(async () => '', ['dns'])
		await new Promise(resolve => setTimeout(resolve, 0))
		const pending = confirmations.current.value
		expect(pending?.details).toEqual(['secnet.actionDns'])
		confirmations.settle(pending?.id ?? 0, true)
		await repairing
		expect(check.repairStates).toEqual({ connection: 'ok', systemProxy: 'off', dns: 'failed' })
		expect(check.repairDetails.dns).toBe('native.dnsFlushUnsupported')
		expect(check.repairBusy).toBe(false)
	})
})
