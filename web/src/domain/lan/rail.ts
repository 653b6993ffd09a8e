import type { PeerDevice, TrustedDevice } from '@/bridge/types'

// The device rail: the paired devices (in the order the service keeps
// them), each matched with the device list to tell whether it is online,
// and the devices found nearby that are not paired.

export interface PairedEntry {
	fingerprint: string
	alias: string
	deviceType: string
	online: boolean
	address: string | null
}

export interface RailGroups {
	paired: PairedEntry[]
	nearby: PeerDevice[]
}

export function pairedEntry(trusted: TrustedDevice, devices: readonly PeerDevice[]): PairedEntry {
	const device = devices.find(candidate => candidate.fingerprint === trusted.fingerprint)
	return {
		fingerprint: trusted.fingerprint,
		alias: device?.alias || trusted.alias,
		deviceType: device?.deviceType ?? 'unknown',
		online: device !== undefined,
		address: device?.address || null,
	}
}

// A device the list marks trusted but the trusted list does not hold (just
// unpaired, or paired a moment ago) is in neither group until both agree.
export function railGroups(devices: readonly PeerDevice[], trusted: readonly TrustedDevice[]): RailGroups {
	const pairedPrints = new Set(trusted.map(device => device.fingerprint))
	return {
		paired: trusted.map(device => pairedEntry(device, devices)),
		nearby: devices.filter(device => !device.trusted && !pairedPrints.has(device.fingerprint)),
	}
}

// The conversation partner: built like a paired entry; none when neither
// list knows the fingerprint.
export function peerEntry(fingerprint: string, devices: readonly PeerDevice[], trusted: readonly TrustedDevice[]): PairedEntry | null {
	if (!fingerprint) {
		return null
	}
	const known = trusted.find(device => device.fingerprint === fingerprint)
	if (known) {
		return pairedEntry(known, devices)
	}
	const device = devices.find(candidate => candidate.fingerprint === fingerprint)
	return device ? pairedEntry({ fingerprint, alias: device.alias, platform: '', autoAccept: false }, devices) : null
}

const DEVICE_ICONS: Readonly<Record<string, string>> = {
	desktop: 'monitor',
	laptop: 'laptop',
	phone: 'smartphone',
	mobile: 'smartphone',
	tablet: 'tablet',
	server: 'server',
	headless: 'server',
	tv: 'tv',
}

// The icon of a device type; unknown, null and anything else: a question mark.
export function deviceIcon(type: string | null | undefined): string {
	return (type && DEVICE_ICONS[type]) || 'help'
}

// The first 12 characters of a fingerprint and an ellipsis.
export function shortFingerprint(fingerprint: string): string {
	return fingerprint.length > 12 ? `${fingerprint.slice(0, 12)}…` : fingerprint
}

// Texts that arrived from each device while its conversation was not open:
// the rail shows their count until the conversation is opened.
export type UnreadCounts = Readonly<Record<string, number>>

export function withUnreadText(unread: UnreadCounts, fingerprint: string): UnreadCounts {
	return fingerprint === '' ? unread : { ...unread, [fingerprint]: (unread[fingerprint] ?? 0) + 1 }
}

export function withConversationRead(unread: UnreadCounts, fingerprint: string): UnreadCounts {
	if (!(fingerprint in unread)) {
		return unread
	}
	const { [fingerprint]: _read, ...rest } = unread
	return rest
}

// Whether the device list and the trusted list disagree about a device (it
// was paired or unpaired from its side): the trusted list is read again.
export function trustChanged(devices: readonly PeerDevice[], trusted: readonly TrustedDevice[]): boolean {
	const paired = new Set(trusted.map(device => device.fingerprint))
	return devices.some(device => device.trusted !== paired.has(device.fingerprint))
}
