import { readdirSync, readFileSync, statSync } from 'node:fs'
import path from 'node:path'

// The message keys the native side can send, read from its sources. Today
// they are scanned out of the C++ files; when the native side keeps one key
// list, point NATIVE_KEY_SOURCES at that one file and the scan reads only it.

const REPO = path.resolve(import.meta.dirname, '../..')

export const NATIVE_KEY_SOURCES: readonly string[] = ['src', 'lan-service', 'tun-service'].map(dir => path.join(REPO, dir))

const NATIVE_NAMESPACES = ['native', 'status', 'startup', 'log', 'recovery', 'unlock', 'customRules', 'settings', 'tun', 'error', 'quality']
const KEY = new RegExp(`"((?:${NATIVE_NAMESPACES.join('|')})\\.[a-z][A-Za-z0-9]*)"`, 'g')

function sourceFiles(root: string): string[] {
	if (statSync(root, { throwIfNoEntry: false })?.isFile()) {
		return [root]
	}
	const out: string[] = []
	for (const entry of readdirSync(root, { withFileTypes: true })) {
		const full = path.join(root, entry.name)
		if (entry.isDirectory()) {
			// Test helpers make up keys on purpose.
			if (entry.name !== 'testing') {
				out.push(...sourceFiles(full))
			}
		} else if (/\.(cpp|h|def)$/.test(entry.name) && !entry.name.endsWith('_test.cpp')) {
			out.push(full)
		}
	}
	return out
}

export function nativeMessageKeys(sources: readonly string[] = NATIVE_KEY_SOURCES): Map<string, string> {
	const keys = new Map<string, string>()
	for (const file of sources.flatMap(source => statSync(source, { throwIfNoEntry: false }) ? sourceFiles(source) : [])) {
		for (const line of readFileSync(file, 'utf8').split('\n')) {
			if (line.trimStart().startsWith('#include')) {
				continue
			}
			for (const match of line.matchAll(KEY)) {
				if (!keys.has(match[1])) {
					keys.set(match[1], path.relative(REPO, file))
				}
			}
		}
	}
	return keys
}
