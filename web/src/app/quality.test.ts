import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

import { useNodesStore } from '@/stores/nodes'
import { useProbeStore } from '@/stores/probe'
import { useQualityStore } from '@/stores/quality'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { loadOneNodeProfile } from '@/stores/testing/oneNodeProfile'
import { runQuality } from './quality'

// A quality run and the probe store's tests share the native side's one
// probe session.
describe('a quality run', () => {
	beforeEach(() => setActivePinia(createPinia()))

	// A delay probe that answers when the test says.
	function heldProbe() {
		let answer: (value: unknown) => void = () => undefined
		const bridge = installFakeBridge({
			begin_probe: () => 'q1',
			end_probe: () => null,
			probe_delay: () => new Promise(resolve => {
				answer = resolve
			}),
		})
		loadOneNodeProfile()
		return { bridge, answer: () => answer({ delay: 10, coldDelay: 10, warmed: true }) }
	}

	it.each([
		['ends by itself', async (probe: { answer(): void }) => {
			for (let i = 0; i < 3; i++) {
				probe.answer()
				await new Promise(resolve => setTimeout(resolve, 0))
			}
		}],
		['is cancelled', async () => useQualityStore().cancel()],
		['stops for a new profile', async () => {
			useNodesStore().setNodes([])
			useQualityStore().resetForProfile()
		}],
	])('keeps the probe store\'s tests away until it %s', async (_name, end) => {
		const probe = heldProbe()
		const running = runQuality(['A'], 'connection')
		await vi.waitFor(() => expect(probe.bridge.names()).toContain('probe_delay'))
		expect(useProbeStore().qualityTesting).toBe(true)
		await end(probe)
		await nextTick()
		expect(useProbeStore().qualityTesting).toBe(false)
		probe.answer()
		await running
		expect(useProbeStore().qualityTesting).toBe(false)
	})
})
