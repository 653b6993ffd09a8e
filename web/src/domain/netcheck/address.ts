// Addresses as the network check and the WebRTC probe report them: one
// written form per address, so that equal addresses compare equal, and the
// test whether an address is one the internet can see.

const IPV4_PART = /^\d{1,3}$/

function normalizeIpv4(text: string): string {
	const parts = text.split('.')
	if (parts.length !== 4 || !parts.every(part => IPV4_PART.test(part))) {
		return ''
	}
	const numbers = parts.map(Number)
	return numbers.every(number => number <= 255) ? numbers.join('.') : ''
}

// The URL parser is the platform's one IPv6 parser; it writes the canonical
// lower-case bracketed form and folds IPv4-mapped addresses to ::ffff:a:b.
function normalizeIpv6(text: string): string {
	if (!/^[0-9A-Fa-f:.]+$/.test(text)) {
		return ''
	}
	let host: string
	try {
		host = new URL(`http://[${text}]/`).hostname
	} catch {
		return ''
	}
	const mapped = /^\[::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})\]$/.exec(host)
	if (mapped) {
		const high = parseInt(mapped[1] as string, 16)
		const low = parseInt(mapped[2] as string, 16)
		return [high >> 8, high & 255, low >> 8, low & 255].join('.')
	}
	return host
}

// The one written form of an address, or '' when the text is none.
export function normalizeIp(text: string | null | undefined): string {
	let value = (text ?? '').trim()
	if (value.startsWith('[')) {
		value = value.slice(1)
	}
	if (value.endsWith(']')) {
		value = value.slice(0, -1)
	}
	return value.includes(':') ? normalizeIpv6(value) : normalizeIpv4(value)
}

// [first address, prefix length] of the IPv4 ranges that are not public.
const PRIVATE_V4: ReadonlyArray<readonly [string, number]> = [
	['10.0.0.0', 8], ['127.0.0.0', 8], ['169.254.0.0', 16], ['172.16.0.0', 12], ['192.168.0.0', 16],
	['100.64.0.0', 10], ['198.18.0.0', 15], ['192.0.0.0', 24], ['192.0.2.0', 24], ['198.51.100.0', 24],
	['203.0.113.0', 24],
]

function ipv4Number(address: string): number {
	return address.split('.').reduce((sum, part) => sum * 256 + Number(part), 0)
}

function inRange(address: number, [first, bits]: readonly [string, number]): boolean {
	const size = 2 ** (32 - bits)
	return Math.floor(address / size) === Math.floor(ipv4Number(first) / size)
}

// Global unicast IPv6 (2000::/3 without the documentation range) and IPv4
// from 1 to 223 outside the private, shared, benchmark and documentation
// ranges.
export function isPublicIp(text: string | null | undefined): boolean {
	const address = normalizeIp(text)
	if (address === '') {
		return false
	}
	if (address.startsWith('[')) {
		return /^\[[23][0-9a-f]{0,3}:/.test(address) && !address.startsWith('[2001:db8:')
	}
	const first = Number(address.split('.')[0])
	const number = ipv4Number(address)
	return first >= 1 && first <= 223 && !PRIVATE_V4.some(range => inRange(number, range))
}
