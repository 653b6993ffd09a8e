// A deep copy of a JSON value. Unlike structuredClone it also copies the
// reactive proxies of the stores, which the structured clone refuses.
export function plainCopy<T>(value: T): T {
	return value === undefined ? value : JSON.parse(JSON.stringify(value)) as T
}
