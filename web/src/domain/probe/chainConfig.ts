import type { Config } from '@/domain/config/selectors'

// The configuration that measures a chain: every node after the entry is
// reached through the node before it (`detour`), so a request through the
// exit node's tag crosses the whole chain. Answers the error key when a node
// has no outbound in the configuration.

export function chainProbeConfig(config: Config, tags: readonly string[]): { config: Config } | { error: string } {
	const outbounds = Array.isArray(config.outbounds) ? config.outbounds : []
	const byTag = new Map(outbounds.map((outbound, index) => [outbound.tag, index]))
	if (tags.some(tag => !byTag.has(tag))) {
		return { error: 'native.probeNodeNotFound' }
	}
	const copy = outbounds.map(outbound => ({ ...outbound }))
	for (let k = 1; k < tags.length; k++) {
		const outbound = copy[byTag.get(tags[k]) as number] as Record<string, unknown>
		outbound.detour = tags[k - 1]
	}
	return { config: { ...config, outbounds: copy } }
}
