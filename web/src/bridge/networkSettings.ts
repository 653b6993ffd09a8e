// Network-settings defaults, limits and validators, shared by the network
// settings store, the settings page and the preview bridge. Each validator
// takes raw form input and throws an Error whose message is a message key.

export const DEFAULT_PROXY_PORT = 2080
export const PORT_MIN = 1024
export const PORT_MAX = 65535
export const MTU_MIN = 1280
export const MTU_MAX = 9000
export const MAX_ROUTE_EXCLUSIONS = 64

export interface TunSettings {
	stack: string
	mtu: number
	strictRoute: boolean
	ipv6: boolean
	autoRedirect: boolean
	routeExclude: string[]
	killSwitch: boolean
	dnsMode: string
	dnsRemote: string
	dnsDomestic: string
}

export interface NetworkSettings {
	proxyPort: number
	allowLan: boolean
	tun: TunSettings
}

// A fresh record on every call, so that callers may change it.
export function defaultTunSettings(): TunSettings {
	return {
		stack: 'sing-tun',
		mtu: 1500,
		strictRoute: true,
		ipv6: false,
		autoRedirect: false,
		routeExclude: [],
		killSwitch: false,
		dnsMode: 'fakeip',
		dnsRemote: 'cloudflare',
		dnsDomestic: 'local',
	}
}

export function defaultNetworkSettings(): NetworkSettings {
	return { proxyPort: DEFAULT_PROXY_PORT, allowLan: false, tun: defaultTunSettings() }
}

function integerInRange(raw: unknown, min: number, max: number, errorKey: string): number {
	const text = String(raw ?? '').trim()
	if (!/^\d+$/.test(text)) {
		throw new Error(errorKey)
	}
	const value = Number(text)
	if (!Number.isSafeInteger(value) || value < min || value > max) {
		throw new Error(errorKey)
	}
	return value
}

export function validatePort(raw: unknown): number {
	return integerInRange(raw, PORT_MIN, PORT_MAX, 'settings.portInvalid')
}

export function localProxyAddress(port: unknown): string {
	return `127.0.0.1:${validatePort(port)}`
}

export function validateMtu(raw: unknown): number {
	return integerInRange(raw, MTU_MIN, MTU_MAX, 'settings.tunMtuInvalid')
}

export function isIPv4(text: string): boolean {
	const parts = text.split('.')
	return parts.length === 4 && parts.every(part => /^\d{1,3}$/.test(part) && Number(part) <= 255)
}

export function isIPv6(text: string): boolean {
	if (!/^[0-9a-fA-F:.]*$/.test(text) || !text.includes(':')) {
		return false
	}
	const compressed = text.split('::').length - 1
	// A lone colon at either end, or three in a row, is never part of a
	// valid address even though the group count below could allow it.
	if (compressed > 1 || text.includes(':::')) {
		return false
	}
	if ((text.startsWith(':') && !text.startsWith('::')) || (text.endsWith(':') && !text.endsWith('::'))) {
		return false
	}
	const groups = text.split(':').filter(group => group !== '')
	let count = 0
	for (const [index, group] of groups.entries()) {
		const last = index === groups.length - 1
		if (last && group.includes('.')) {
			if (!isIPv4(group) || !text.endsWith(group)) {
				return false
			}
			count += 2
		} else if (/^[0-9a-fA-F]{1,4}$/.test(group)) {
			count += 1
		} else {
			return false
		}
	}
	return compressed === 1 ? count <= 7 : count === 8
}

export function isCidr(text: string): boolean {
	const slash = text.indexOf('/')
	if (slash < 1) {
		return false
	}
	const address = text.slice(0, slash)
	const prefix = text.slice(slash + 1)
	if (!/^\d{1,3}$/.test(prefix)) {
		return false
	}
	if (isIPv4(address)) {
		return Number(prefix) <= 32
	}
	if (isIPv6(address)) {
		return Number(prefix) <= 128
	}
	return false
}

// Splits at runs of white space or commas, drops empty pieces and repeats
// (first occurrence and order kept) and checks every range.
export function parseRouteExclusions(raw: unknown): string[] {
	const pieces = String(raw ?? '')
		.split(/[\s,]+/)
		.map(piece => piece.trim())
		.filter(piece => piece !== '')
	const unique = [...new Set(pieces)]
	if (unique.length > MAX_ROUTE_EXCLUSIONS || !unique.every(isCidr)) {
		throw new Error('settings.tunExcludeInvalid')
	}
	return unique
}
