import { watch } from 'vue'

import { useProbeStore } from '@/stores/probe'
import { type RunMode, useQualityStore } from '@/stores/quality'

// The quality runs of the network page. A run holds the native side's one
// probe session: the probe store refuses its own tests for exactly as long
// as the quality store says it runs (the run may end itself, be cancelled,
// or stop because the profile changed), so a cancel is the quality store's
// own.

export async function runQuality(ids: readonly string[], mode: RunMode, services: readonly string[] = []): Promise<void> {
	const probe = useProbeStore()
	const quality = useQualityStore()
	const follow = watch(() => quality.running, running => probe.setQualityTesting(running), { flush: 'sync' })
	try {
		await quality.run(ids, mode, services)
	} finally {
		follow()
		probe.setQualityTesting(quality.running)
	}
}
