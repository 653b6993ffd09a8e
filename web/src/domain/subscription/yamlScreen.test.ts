import { readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'

import { describe, expect, it } from 'vitest'

import { MAX_SUBSCRIPTION_BYTES } from './limits'
import { MAX_YAML_DEPTH, readYaml, YamlTooComplexError } from './yaml'
import { screenYaml } from './yamlScreen'

const fill = (unit: string) => unit.repeat(Math.floor((MAX_SUBSCRIPTION_BYTES - 64) / unit.length))
const nested = (open: string, depth: number) => open.repeat(depth)

describe('screenYaml', () => {
	it.each([
		['2 MiB of "["', fill('['), 'nested too deeply'],
		['2 MiB of "{"', fill('{'), 'nested too deeply'],
		['2 MiB of "- "', fill('- '), 'nested too deeply'],
		['2 MiB of ": "', fill(': '), 'nested too deeply'],
		['2 MiB of "? "', fill('? '), 'nested too deeply'],
		['2 MiB of "]"', fill(']'), 'too many syntax errors'],
		['2 MiB of "}" lines', fill('}\n'), 'too many syntax errors'],
		['one level past the limit', `proxies: ${nested('[', MAX_YAML_DEPTH + 1)}`, 'nested too deeply'],
		['block and flow levels together', `${'- '.repeat(200)}${nested('{', 57)}`, 'nested too deeply'],
	])('refuses %s', (_name, text, fault) => {
		expect(screenYaml(text, MAX_YAML_DEPTH)).toBe(fault)
	})

	it.each([
		['the limit itself', `a: ${nested('[', MAX_YAML_DEPTH)}${']'.repeat(MAX_YAML_DEPTH)}`],
		// Each line opens and closes: the depth never adds up.
		['many balanced flow mappings', fill('  - {name: a, type: ss, port: 1}\n')],
		['brackets inside quotes', `name: "${fill('[')}"`],
		['brackets inside single quotes with a doubled quote', `name: 'it''s ${nested('[', 400)}'`],
		['brackets in a comment', `# ${fill('[')}`],
		['a plain scalar with an apostrophe before brackets', `a: it's [x]\nb: ${nested('[', 10)}`],
		['brackets inside a plain scalar', `name: a${nested('[', 100)}`],
		['repeated keys', fill('k: v\n')],
		['a share-link list', fill('ss://YWVzLTEyOC1nY206cA@127.0.0.1:8388#[HK]%20node\n')],
		['a few stray closers', `proxies: []\n${']'.repeat(20)}`],
	])('lets %s through', (_name, text) => {
		expect(screenYaml(text, MAX_YAML_DEPTH)).toBeUndefined()
	})

	it('lets every real-world fixture through', () => {
		const folder = path.join(import.meta.dirname, '../../../e2e/fixtures/real-world')
		for (const name of readdirSync(folder)) {
			expect([name, screenYaml(readFileSync(path.join(folder, name), 'utf8'), MAX_YAML_DEPTH)]).toEqual([name, undefined])
		}
	})
})

describe('readYaml', () => {
	// The parser itself would recover a value from either (after seconds):
	// the refusal is the look's.
	it.each([['['], [']']])('refuses 2 MiB of "%s" for its shape', unit => {
		expect(() => readYaml(fill(unit))).toThrow(YamlTooComplexError)
	})

	it('still reads a text with a few syntax errors the lenient way', () => {
		expect(readYaml('proxies: []\n]\nrules: [MATCH,DIRECT]\n')).toMatchObject({ proxies: [] })
	})
})
