import { onBeforeUnmount, onMounted, ref } from 'vue'

import type { PeerDevice } from '@/bridge/types'
import { bridge } from '@/services/bridge'

// The devices on the local network as the LAN service finds them, from the
// moment the component comes on screen (the service is started, the known
// devices asked again and the subnet scanned) until it goes. Call in a
// component's setup.
export function useNearbyDevices() {
	const devices = ref<PeerDevice[]>([])
	let gone = false
	let unlisten: (() => void) | null = null

	onMounted(async () => {
		const facade = await bridge()
		await facade.lan.start().catch(() => undefined)
		const stop = await facade.lan.onDevices(list => {
			devices.value = Array.isArray(list) ? list : []
		}).catch(() => null)
		if (gone) {
			stop?.()
			return
		}
		unlisten = stop
		await facade.lan.refreshDevices().catch(() => undefined)
		void facade.lan.scanSubnet().catch(() => undefined)
	})

	onBeforeUnmount(() => {
		gone = true
		unlisten?.()
		unlisten = null
	})

	return { devices }
}
