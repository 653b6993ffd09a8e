import { unsupportedPart } from './errors'

// Clash name filters: alternatives separated by backquotes, each a regular
// expression matched anywhere in the name; "(?i)" in front of one makes it
// case-insensitive.
//
// Clash-family cores read these with a .NET-style engine, where an inline
// flag stands anywhere ("(港|HK|(?i)Hong)": the rest of its group ignores
// case) or scopes a group ("(?i:hong)"). The page's engines do not all
// have scoped flags, so such a pattern is read again with the part the flag
// covers spelt out in case-folded characters ("[hH][oO][nN][gG]").
export type NameFilter = (name: string) => boolean

const FLAG_GROUP = /^\(\?([imnsx]*)(?:-([imnsx]*))?([:)])/
const OPENING = /^\(\?(?:[:=!]|<[=!]|<[A-Za-z_]\w*>|'[A-Za-z_]\w*')/

// A letter's other case, when it has exactly one of one character.
function otherCase(char: string): string | undefined {
	const lower = char.toLowerCase()
	const upper = char.toUpperCase()
	const other = char === lower ? upper : lower
	return other !== char && [...other].length === 1 ? other : undefined
}

// A class's content with the other case of its letters and letter ranges
// added ("a-z" also gives "A-Z").
function foldedClass(content: string[]): string[] {
	const extra: string[] = []
	for (let i = 0; i < content.length; i++) {
		const char = content[i]
		if (char === '\\') {
			i++
			continue
		}
		if (content[i + 1] === '-' && content[i + 2] !== undefined && content[i + 2] !== '\\') {
			const [low, high] = [otherCase(char), otherCase(content[i + 2])]
			if (low !== undefined && high !== undefined && low <= high) {
				extra.push(low, '-', high)
			}
			i += 2
			continue
		}
		const other = otherCase(char)
		if (other !== undefined) {
			extra.push(other)
		}
	}
	return [...content, ...extra]
}

const SYNTAX = new Set([...'^$\\.*+?()[]{}|/'])
const escapedLiteral = (char: string) => SYNTAX.has(char) ? `\\${char}` : char

// Copies the escape at `chars[i]` (the backslash): its text and the index
// after it, or undefined for one that cannot be read.
function escape(chars: string[], i: number): [string, number] | undefined {
	const next = chars[i + 1]
	if (next === undefined) {
		return undefined
	}
	switch (next) {
	case 'A': return ['^', i + 2]
	case 'z': return ['$', i + 2]
	case 'Z': return ['(?=\\n?$)', i + 2]
	}
	if (!/[0-9A-Za-z]/.test(next)) {
		return [escapedLiteral(next), i + 2]
	}
	let end = i + 2
	if ('pPk'.includes(next) && '{<'.includes(chars[end] ?? ' ')) {
		const close = chars[end] === '{' ? '}' : '>'
		while (end < chars.length && chars[end] !== close) {
			end++
		}
		end++
	} else if (next === 'x') {
		end += 2
	} else if (next === 'u') {
		end += 4
	} else if (next === 'c') {
		end += 1
	}
	return end > chars.length ? undefined : [chars.slice(i, end).join(''), end]
}

// A character class from `chars[i]` (its "["): the class, folded when
// `fold`, and the index after it.
function characterClass(chars: string[], i: number, fold: boolean): [string, number] | undefined {
	let end = i + 1
	const negated = chars[end] === '^'
	if (negated) {
		end++
	}
	const content: string[] = []
	while (end < chars.length && chars[end] !== ']') {
		if (chars[end] === '\\' && end + 1 < chars.length) {
			content.push(chars[end], chars[end + 1])
			end += 2
			continue
		}
		content.push(chars[end])
		end++
	}
	if (end >= chars.length) {
		return undefined
	}
	return [`[${negated ? '^' : ''}${(fold ? foldedClass(content) : content).join('')}]`, end + 1]
}

// `pattern` with every inline flag read: the case-insensitive parts spelt
// out, the flags that change nothing in a one-line name dropped; undefined
// where a part cannot be carried (free spacing, atomic groups, conditions).
export function foldInlineFlags(pattern: string): string | undefined {
	const chars = [...pattern]
	const enclosing: boolean[] = []
	let fold = false
	let out = ''
	let i = 0
	while (i < chars.length) {
		const char = chars[i]
		let copied: [string, number] | undefined
		if (char === '\\' || char === '[') {
			copied = char === '\\' ? escape(chars, i) : characterClass(chars, i, fold)
			if (copied === undefined) {
				return undefined
			}
			out += copied[0]
			i = copied[1]
			continue
		}
		if (char === '(') {
			const rest = chars.slice(i, i + 40).join('')
			const flags = FLAG_GROUP.exec(rest)
			if (flags) {
				const [whole, on, off = '', closing] = flags
				if (on.includes('x')) {
					return undefined
				}
				const folds: boolean = on.includes('i') ? true : off.includes('i') ? false : fold
				if (closing === ':') {
					enclosing.push(fold)
					out += '(?:'
				}
				fold = folds
				i += whole.length
				continue
			}
			if (rest.startsWith('(?#')) {
				while (i < chars.length && chars[i] !== ')') {
					i++
				}
				i++
				continue
			}
			const opening = OPENING.exec(rest)?.[0]
			if (rest.startsWith('(?') && opening === undefined) {
				return undefined
			}
			enclosing.push(fold)
			const given = opening ?? '('
			out += given.startsWith("(?'") ? `(?<${given.slice(3, -1)}>` : given
			i += [...given].length
			continue
		}
		if (char === ')') {
			if (enclosing.length === 0) {
				return undefined
			}
			fold = enclosing.pop()!
			out += ')'
			i++
			continue
		}
		const other = fold ? otherCase(char) : undefined
		out += other === undefined ? char : `[${char}${other}]`
		i++
	}
	return enclosing.length === 0 ? out : undefined
}

function compiled(part: string): RegExp {
	try {
		return part.startsWith('(?i)') ? new RegExp(part.slice(4), 'iu') : new RegExp(part, 'u')
	} catch (error) {
		const folded = foldInlineFlags(part)
		if (folded === undefined) {
			throw error
		}
		return new RegExp(folded, 'u')
	}
}

// The filter as a test of a name; refused naming the filter when one of
// its patterns is not understood.
export function compileNameFilter(filter: unknown): NameFilter {
	if (typeof filter !== 'string') {
		throw unsupportedPart('subscriptions.refusalFilterNotText')
	}
	let alternatives: RegExp[]
	try {
		alternatives = filter.split('`').map(compiled)
	} catch {
		throw unsupportedPart('subscriptions.refusalFilter', { filter })
	}
	return name => alternatives.some(pattern => pattern.test(name))
}

// A filter text one of whose patterns is not understood (a group or a
// provider with it is left out); false for anything else.
export function unreadableNameFilter(filter: unknown): boolean {
	if (typeof filter !== 'string') {
		return false
	}
	try {
		compileNameFilter(filter)
		return false
	} catch {
		return true
	}
}
