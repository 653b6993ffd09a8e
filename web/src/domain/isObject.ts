// A plain object as JSON and YAML documents hold them, and as stored
// settings and bridge frames arrive: any object but an array or null. Its
// members are still unknown, so every reader checks each one it uses.
export function isObject(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null && !Array.isArray(value)
}
