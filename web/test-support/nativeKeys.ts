import { readFileSync } from 'node:fs'
import path from 'node:path'

// The message keys the native side can send, read from its one key list,
// src/base/message_keys.def: one `QM_MESSAGE_KEY(constant, "key")  // comment`
// line a key. Native code names keys only through that list, so nothing
// else needs scanning.

const REPO = path.resolve(import.meta.dirname, '../..')

export const NATIVE_KEY_LIST = path.join(REPO, 'src/base/message_keys.def')

const ENTRY = /^QM_MESSAGE_KEY\(\s*(\w+)\s*,\s*"([^"]+)"\s*\)/

// Every key of the list, each with where it is declared ("file:line").
export function nativeMessageKeys(list: string = NATIVE_KEY_LIST): Map<string, string> {
	const keys = new Map<string, string>()
	const lines = readFileSync(list, 'utf8').split('\n')
	lines.forEach((line, index) => {
		const match = ENTRY.exec(line.trim())
		if (match && !keys.has(match[2])) {
			keys.set(match[2], `${path.relative(REPO, list)}:${index + 1} ${match[1]}`)
		}
	})
	return keys
}
