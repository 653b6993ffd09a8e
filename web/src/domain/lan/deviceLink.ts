import type { LocalDeviceView } from '@/bridge/types'

// The link of this device for the phone client's scanner; none without a
// LAN address or a fingerprint.
export function deviceLink(device: LocalDeviceView | null): string | null {
	if (!device || !device.ip || !device.fingerprint) {
		return null
	}
	return `quenmoor://lan?v=1&ip=${device.ip}&port=${device.port}&fp=${device.fingerprint}&alias=${encodeURIComponent(device.alias)}`
}
