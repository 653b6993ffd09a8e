// The form nearly every published rule provider is written in, read line by
// line without the YAML parser:
//
//   payload:
//     - '+.example.com'
//     - DOMAIN-SUFFIX,example.org
//
// (comments and blank lines anywhere, items plain, single-quoted or
// double-quoted without escapes). The parser's tree of a list of a few
// megabytes is hundreds of megabytes and takes seconds; this reads the same
// list in one pass into the strings themselves. Any text that is not
// exactly this form is left to the parser (undefined), so that what this
// reads is always what the parser would.

const PAYLOAD_KEY = /^payload:[ \t]*(?:[ \t]#.*)?$/
const ITEM = /^( *)-(?:[ \t]+(.*))?$/
// What may follow a quoted scalar on its line: nothing, or a comment.
const AFTER_QUOTED = /^(?:[ \t]+(?:#.*)?)?$/
// Plain scalars the core schema reads as something other than a string.
const NOT_A_STRING = [
	/^(?:~|[Nn]ull|NULL)?$/,
	/^(?:[Tt]rue|TRUE|[Ff]alse|FALSE)$/,
	/^(?:[-+]?\.(?:inf|Inf|INF)|\.nan|\.NaN|\.NAN)$/,
	/^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)[eE][-+]?[0-9]+$/,
	/^[-+]?(?:\.[0-9]+|[0-9]+\.[0-9]*)$/,
	/^0o[0-7]+$/,
	/^[-+]?[0-9]+$/,
	/^0x[0-9a-fA-F]+$/,
]
// Characters a plain scalar cannot start with (indicators of other kinds
// of node: flow collections, comments, anchors, aliases, tags, block
// scalars, quotes, directives and reserved ones).
const INDICATORS = new Set(['[', ']', '{', '}', ',', '#', '&', '*', '!', '|', '>', '\'', '"', '%', '@', '`'])

// The payload's items, or undefined when the text is not that plain form.
export function plainPayload(text: string): string[] | undefined {
	const body = text.startsWith('\uFEFF') ? text.slice(1) : text
	// A lone carriage return breaks a line for YAML, not for this reading.
	if (/\r(?!\n)/.test(body)) {
		return undefined
	}
	const items: string[] = []
	let inPayload = false
	let indent = -1
	let start = 0
	while (start <= body.length) {
		let end = body.indexOf('\n', start)
		if (end < 0) {
			end = body.length
		}
		const line = body.charCodeAt(end - 1) === 13 ? body.slice(start, end - 1) : body.slice(start, end)
		start = end + 1
		const content = line.replace(/^[ \t]+/, '')
		if (content === '' || content.startsWith('#')) {
			// A tab before a line's content is not indentation YAML allows.
			if (content !== '' && line.slice(0, line.length - content.length).includes('\t')) {
				return undefined
			}
			continue
		}
		if (!inPayload) {
			if (!PAYLOAD_KEY.test(line)) {
				return undefined
			}
			inPayload = true
			continue
		}
		const item = ITEM.exec(line)
		if (!item || (indent >= 0 && item[1]!.length !== indent)) {
			return undefined
		}
		indent = item[1]!.length
		const value = scalar(item[2] ?? '')
		if (value === undefined) {
			return undefined
		}
		items.push(value)
	}
	// "payload:" with no item under it is null to YAML.
	return inPayload && items.length > 0 ? items : undefined
}

// One item's scalar as a string, or undefined when it is anything else or
// written in a way this reading leaves to the parser.
function scalar(text: string): string | undefined {
	const first = text[0]
	if (first === '\'') {
		let value = ''
		for (let i = 1; i < text.length; i++) {
			if (text[i] === '\'') {
				if (text[i + 1] === '\'') {
					value += '\''
					i++
					continue
				}
				return AFTER_QUOTED.test(text.slice(i + 1)) ? value : undefined
			}
			value += text[i]
		}
		return undefined
	}
	if (first === '"') {
		const close = text.indexOf('"', 1)
		const value = text.slice(1, close)
		return close > 0 && !value.includes('\\') && AFTER_QUOTED.test(text.slice(close + 1)) ? value : undefined
	}
	if (first === undefined || INDICATORS.has(first) || ((first === '-' || first === '?' || first === ':') && /^.(?:[ \t]|$)/.test(text))) {
		return undefined
	}
	// A comment ends the scalar; ": " would make the item a mapping.
	const comment = /[ \t]#/.exec(text)
	const value = (comment ? text.slice(0, comment.index) : text).replace(/[ \t]+$/, '')
	if (/:(?:[ \t]|$)/.test(value) || value === '<<' || NOT_A_STRING.some(pattern => pattern.test(value))) {
		return undefined
	}
	return value
}
