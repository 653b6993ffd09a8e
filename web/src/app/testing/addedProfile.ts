import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { addExternal } from '../subscriptions'

// A sing-box profile of one node, and one of two.
export const SING_BOX = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' }] })
export const TWO_NODES = JSON.stringify({
	outbounds: [
		{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' },
		{ type: 'trojan', tag: 'JP-02', server: 'j', server_port: 443, password: 'p' },
	],
})

// Subscription "A" imported from a web address answering `raw`, with the
// fake bridge's other handlers `extra`.
export async function addedProfile(raw = TWO_NODES, extra: Parameters<typeof installFakeBridge>[0] = {}) {
	const bridge = installFakeBridge({ fetch_subscription_details: () => ({ raw, userinfo: null }), ...extra })
	const subscriptions = useSubscriptionsStore()
	await addExternal({ name: 'A', url: 'https://sub.example/a', file: null, autoUpdateHours: 0 })
	return { bridge, subscriptions, record: subscriptions.externalProfiles[0] }
}
