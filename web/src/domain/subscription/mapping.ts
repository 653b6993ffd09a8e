// A value of a document as text, for a message or a comparison. String()
// would call the document's own "toString" member, and a mapping that has
// one that is no function throws instead of being read.
export function textOf(value: unknown): string {
	if (typeof value !== 'object' || value === null) {
		return String(value)
	}
	try {
		return JSON.stringify(value) ?? typeof value
	} catch {
		return typeof value
	}
}
