import { unsupportedPart } from './errors'

// Clash name filters: alternatives separated by backquotes, each a regular
// expression matched anywhere in the name; "(?i)" in front of one makes it
// case-insensitive.
export type NameFilter = (name: string) => boolean

export function compileNameFilter(filter: unknown): NameFilter {
	if (typeof filter !== 'string') {
		throw unsupportedPart('subscriptions.refusalFilterNotText')
	}
	let alternatives: RegExp[]
	try {
		alternatives = filter.split('`').map(part => part.startsWith('(?i)')
			? new RegExp(part.slice(4), 'iu')
			: new RegExp(part, 'u'))
	} catch {
		throw unsupportedPart('subscriptions.refusalFilter', { filter })
	}
	return name => alternatives.some(pattern => pattern.test(name))
}
