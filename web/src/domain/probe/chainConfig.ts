import type { Config } from '@/domain/config/selectors'
import { chainEntry, endpointsOf } from '@/domain/subscription/normalize'

// The configuration that measures a chain: every node after the entry is
// reached through the node before it (`detour`; for a node carried by a
// ShadowTLS outbound, that outbound's), so a request through the
// exit node's tag crosses the whole chain. Answers the error key when a node
// has no outbound (or, for WireGuard, endpoint) in the configuration.

export function chainProbeConfig(config: Config, tags: readonly string[]): { config: Config } | { error: string } {
	const outbounds = (Array.isArray(config.outbounds) ? config.outbounds : []).map(outbound => ({ ...outbound }))
	const endpoints = endpointsOf(config).map(endpoint => ({ ...endpoint }))
	const byTag = new Map([...outbounds, ...endpoints].map(holder => [holder.tag, holder]))
	if (tags.some(tag => !byTag.has(tag))) {
		return { error: 'native.probeNodeNotFound' }
	}
	for (let k = 1; k < tags.length; k++) {
		chainEntry(byTag.get(tags[k])!, outbounds).detour = tags[k - 1]
	}
	return { config: Array.isArray(config.endpoints) ? { ...config, outbounds, endpoints } : { ...config, outbounds } }
}
