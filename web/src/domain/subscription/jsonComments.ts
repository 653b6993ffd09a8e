// sing-box reads its configuration as JSON with comments: "//" to the end
// of the line and "/* ... */", anywhere outside a string.

// The text with its comments blanked out (each by one space, so that no two
// tokens join), or undefined when it has no comment or ends inside a string
// or a block comment.
export function stripJsonComments(text: string): string | undefined {
	let out = ''
	let from = 0
	let found = false
	let i = 0
	while (i < text.length) {
		const char = text[i]
		if (char === '"') {
			i++
			while (i < text.length && text[i] !== '"') {
				i += text[i] === '\\' ? 2 : 1
			}
			if (i >= text.length) {
				return undefined
			}
			i++
			continue
		}
		if (char !== '/' || (text[i + 1] !== '/' && text[i + 1] !== '*')) {
			i++
			continue
		}
		const block = text[i + 1] === '*'
		const end = block ? text.indexOf('*/', i + 2) : text.indexOf('\n', i + 2)
		if (block && end < 0) {
			return undefined
		}
		out += `${text.slice(from, i)} `
		found = true
		i = end < 0 ? text.length : block ? end + 2 : end
		from = i
	}
	return found ? out + text.slice(from) : undefined
}
