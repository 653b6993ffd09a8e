import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'

// A subscription of one shadowsocks node, "A", chosen: what a connect needs
// to build its configuration.
export function loadOneNodeProfile(): void {
	useSubscriptionsStore().$patch({
		profileKind: 'external',
		rawProfile: JSON.stringify({ outbounds: [{ type: 'shadowsocks', tag: 'A', server: '127.0.0.1', server_port: 1 }] }),
	})
	useNodesStore().setNodes([
		{ id: 'A', name: 'A', region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 },
	])
	useNodesStore().chooseNode('A')
}
