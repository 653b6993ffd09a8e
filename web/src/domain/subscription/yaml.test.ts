import { describe, expect, it } from 'vitest'

import { laterYamlDocuments, readYaml } from './yaml'

describe('the documents of a YAML text after the first', () => {
	it.each([
		['one document', 'proxies: []\n', 0],
		['a marker before it and a stray one after it', '---\nproxies: []\n---\n', 0],
		['a directive and a document end', '%YAML 1.2\n---\nproxies: []\n...\n', 0],
		['a second document', 'proxies: []\n---\nproxy-groups: []\n', 1],
		['content on the marker line', 'a: 1\n--- {b: 2}\n--- |\n  text\n', 2],
		['only comments between markers', 'a: 1\n---\n# nothing\n\n---\nb: 2\n', 1],
		['Windows line ends', 'a: 1\r\n---\r\nb: 2\r\n', 1],
		// Inside a value, three dashes are no marker.
		['dashes in a value', 'a: |\n  ---\n  text\nb: "x\n  --- y"\nc: ----\n', 0],
	])('%s', (_, text, later) => {
		expect(laterYamlDocuments(text)).toBe(later)
	})

	it('counts what the parser skips', () => {
		const text = 'a: 1\n---\nb: 2\n--- c\n'
		expect(readYaml(text)).toEqual({ a: 1 })
		expect(laterYamlDocuments(text)).toBe(2)
	})
})
