// A look over a YAML text before the parser builds its tree, which for a
// few kinds of text grows to hundreds of bytes per input byte and takes
// seconds: a run of unclosed "[" or "{", of compact indicators ("- - - …"),
// or of closing brackets without an opening one. Such texts are refused
// here in one pass and without allocating; everything else goes on to the
// lenient parse. The look is deliberately rough (block scalars are read as
// if they were plain text): it only counts what would sit inside one
// another or be out of place, and both limits lie far above what a real
// subscription holds.

// Closing brackets with nothing open: each is a syntax error the parser
// reports (and keeps) on its own.
export const MAX_YAML_STRAY_CLOSERS = 1000

export type YamlScreenFault = 'nested too deeply' | 'too many syntax errors'

const SPACE = new Set([' ', '\t', '\n', '\r'])
// Characters after which a quote opens a quoted scalar rather than sitting
// inside a plain one (it's, 5'11").
const BEFORE_QUOTE = new Set([' ', '\t', '\n', '\r', '[', '{', ',', ':', '-', '?'])

// The first fault of `text`, or undefined when the parser may read it;
// `nesting` is the deepest nesting allowed.
export function screenYaml(text: string, nesting: number): YamlScreenFault | undefined {
	let flow = 0
	let stray = 0
	let lineStart = true
	let indicators = 0
	const length = text.length
	for (let i = 0; i < length; i++) {
		const char = text[i]!
		if (char === '\n') {
			lineStart = true
			indicators = 0
			continue
		}
		if (lineStart) {
			if (char === ' ' || char === '\t') {
				continue
			}
			// "- ", "? " and ": " before a line's content each open one more
			// level (a sequence in a sequence, a key in a key).
			if ((char === '-' || char === '?' || char === ':') && (i + 1 === length || SPACE.has(text[i + 1]!))) {
				if (++indicators + flow > nesting) {
					return 'nested too deeply'
				}
				i++
				if (text[i] === '\n') {
					lineStart = true
					indicators = 0
				}
				continue
			}
			lineStart = false
		}
		const before = i === 0 ? '\n' : text[i - 1]!
		if (char === '#' && SPACE.has(before)) {
			const end = text.indexOf('\n', i)
			if (end < 0) {
				break
			}
			i = end - 1
			continue
		}
		if ((char === '"' || char === '\'') && BEFORE_QUOTE.has(before)) {
			i = quoteEnd(text, i)
			continue
		}
		if (char === '[' || char === '{') {
			if (++flow + indicators > nesting) {
				return 'nested too deeply'
			}
		} else if (char === ']' || char === '}') {
			if (flow > 0) {
				flow--
			} else if (++stray > MAX_YAML_STRAY_CLOSERS) {
				return 'too many syntax errors'
			}
		}
	}
	return undefined
}

// The index of the quote that closes the quoted scalar opened at `start`
// (the text's last index when none does).
function quoteEnd(text: string, start: number): number {
	const quote = text[start]!
	for (let i = start + 1; i < text.length; i++) {
		const char = text[i]!
		if (quote === '"' && char === '\\') {
			i++
		} else if (char === quote) {
			if (quote === '\'' && text[i + 1] === '\'') {
				i++
				continue
			}
			return i
		}
	}
	return text.length - 1
}
