import { parseDocument } from 'yaml'

import { MAX_YAML_ALIASES } from './limits'

// YAML 1.2 (JSON is a subset) read the lenient way subscriptions need:
// warnings and syntax errors are silenced and the value the parser recovers
// is used; of several documents only the first counts. Alias expansion is
// capped (an alias bomb fails), and so is nesting depth.

export const MAX_YAML_DEPTH = 256

export class YamlValueError extends Error {}

// Throws YamlValueError when `value` nests deeper than `limit`.
export function depthOf(value: unknown, limit: number = MAX_YAML_DEPTH): void {
	const stack: Array<[unknown, number]> = [[value, 0]]
	while (stack.length > 0) {
		const [current, depth] = stack.pop()!
		if (typeof current !== 'object' || current === null) {
			continue
		}
		if (depth >= limit) {
			throw new YamlValueError('nested too deeply')
		}
		for (const child of Object.values(current)) {
			stack.push([child, depth + 1])
		}
	}
}

// The document's value, or throws YamlValueError when the parser produced
// none at all (such as past the alias limit).
export function readYaml(text: string): unknown {
	let value: unknown
	try {
		const document = parseDocument(text.replace(/^\uFEFF/, ''), {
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
