const UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s']

// Bytes per second as a short text with a unit of 1024 steps ("1.5 MB/s").
export function formatSpeed(bytesPerSecond: number): string {
	let value = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0
	let unit = 0
	while (value >= 1024 && unit < UNITS.length - 1) {
		value /= 1024
		unit += 1
	}
	const digits = unit === 0 || value >= 100 ? 0 : 1
	return `${value.toFixed(digits)} ${UNITS[unit]}`
}
