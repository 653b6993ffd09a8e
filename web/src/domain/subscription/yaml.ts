import { parseDocument } from 'yaml'

import { MAX_YAML_ALIASES } from './limits'
import { screenYaml } from './yamlScreen'

// YAML 1.2 (JSON is a subset) read the lenient way subscriptions need:
// warnings and syntax errors are silenced and the value the parser recovers
// is used; of several documents only the first counts (the import names the
// others, `laterYamlDocuments`). Alias expansion is
// capped (an alias bomb fails), and so is nesting depth. A text that would
// nest too deeply or is mostly syntax errors is refused before the parse
// (`screenYaml`), which would spend seconds and gigabytes on it.

export const MAX_YAML_DEPTH = 256

export class YamlValueError extends Error {}

// A text refused for its shape (too deep, too many errors) rather than for
// what it says.
export class YamlTooComplexError extends YamlValueError {}

// Throws YamlTooComplexError when `value` nests deeper than `limit`.
export function depthOf(value: unknown, limit: number = MAX_YAML_DEPTH): void {
	const stack: Array<[unknown, number]> = [[value, 0]]
	while (stack.length > 0) {
		const [current, depth] = stack.pop()!
		if (typeof current !== 'object' || current === null) {
			continue
		}
		if (depth >= limit) {
			throw new YamlTooComplexError('nested too deeply')
		}
		for (const child of Object.values(current)) {
			stack.push([child, depth + 1])
		}
	}
}

// The document's value, or throws YamlValueError when the parser produced
// none at all (such as past the alias limit); YamlTooComplexError for a
// text refused by its shape.
export function readYaml(text: string): unknown {
	const body = text.replace(/^\uFEFF/, '')
	const fault = screenYaml(body, MAX_YAML_DEPTH)
	if (fault !== undefined) {
		throw new YamlTooComplexError(fault)
	}
	let value: unknown
	try {
		const document = parseDocument(body, {
			logLevel: 'silent',
			merge: true,
			uniqueKeys: false,
			prettyErrors: false,
		})
		value = document.toJS({ maxAliasCount: MAX_YAML_ALIASES })
	} catch (error) {
		throw new YamlValueError(error instanceof Error ? error.message : String(error))
	}
	depthOf(value, MAX_YAML_DEPTH)
	return value
}

// A line that starts a document ("---") or ends one ("..."). YAML forbids
// such a line inside any scalar, so these lines are where the parser too
// sees one document end and the next begin.
const DOCUMENT_MARKER = /^(---|\.\.\.)(?=[ \t]|$)(.*)$/
const ANY_DOCUMENT_MARKER = /^(?:---|\.\.\.)(?:[ \t\r]|$)/m

const holdsContent = (line: string) => line.trim() !== '' && !line.trimStart().startsWith('#')

// The documents of `text` after the first that hold anything (a stray
// "---" at the end holds nothing): `readYaml` reads the first only, and an
// import says what it did not read.
export function laterYamlDocuments(text: string): number {
	if (!ANY_DOCUMENT_MARKER.test(text)) {
		return 0
	}
	let documents = 0
	let content = false
	for (const line of text.split(/\r?\n/)) {
		const marker = DOCUMENT_MARKER.exec(line)
		if (marker) {
			documents += content ? 1 : 0
			content = marker[1] === '---' && holdsContent(marker[2])
		} else if (!content && holdsContent(line) && !line.startsWith('%')) {
			content = true
		}
	}
	documents += content ? 1 : 0
	return Math.max(0, documents - 1)
}

// Reads a YAML text as `readYaml` does; the page hands the import one that
// reads off its main thread, which a large document holds for seconds.
export type YamlReader = (text: string) => Promise<unknown>

export const readYamlHere: YamlReader = async text => readYaml(text)
