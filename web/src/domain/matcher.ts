// The text matcher of the searchable tables: plain, whole-word or regular
// expression, case-sensitive or not. An empty query matches everything; a
// pattern that does not compile matches nothing and is reported.

export interface MatchOptions {
	caseSensitive: boolean
	wholeWord: boolean
	regex: boolean
}

export type Matcher = { ok: true, test: (text: string) => boolean } | { ok: false, test: (text: string) => boolean }

const SPECIAL = /[.*+?^${}()|[\]\\]/g

export function createMatcher(query: string, options: MatchOptions): Matcher {
	if (query.trim() === '') {
		return { ok: true, test: () => true }
	}
	let source = options.regex ? query : query.replace(SPECIAL, '\\$&')
	if (options.wholeWord) {
		source = `(?<![\\p{L}\\p{N}_])(?:${source})(?![\\p{L}\\p{N}_])`
	}
	try {
		const pattern = new RegExp(source, options.caseSensitive ? 'u' : 'iu')
		return { ok: true, test: text => pattern.test(text) }
	} catch {
		return { ok: false, test: () => false }
	}
}
