import fc from 'fast-check'
import { describe, expect, it } from 'vitest'

import { isObject } from '../isObject'
import { plainPayload } from './payloadList'
import { readYaml } from './yaml'

// The YAML reader's payload of `text`, or undefined when it reads no list.
function parsedPayload(text: string): unknown {
	try {
		const value = readYaml(text)
		return isObject(value) ? value.payload : undefined
	} catch {
		return undefined
	}
}

describe('the plain payload list', () => {
	it.each([
		['the published form', 'payload:\n  - \'+.site.test\'\n  - \'a.test\'\n', ['+.site.test', 'a.test']],
		['plain, double-quoted and flagged entries', 'payload:\n  - DOMAIN-SUFFIX,a.test\n  - "b.test"\n  - 1.2.3.0/24\n  - IP-CIDR,10.0.0.0/8,no-resolve\n',
			['DOMAIN-SUFFIX,a.test', 'b.test', '1.2.3.0/24', 'IP-CIDR,10.0.0.0/8,no-resolve']],
		['comments, blank lines, a mark and CRLF', '\uFEFF# list\r\n\r\npayload: # names\r\n  # first\r\n  - a.test # one\r\n\r\n  - \'it\'\'s.test\'  # two\r\n',
			['a.test', 'it\'s.test']],
		['items at the key\'s own column', 'payload:\n- a.test\n- b.test', ['a.test', 'b.test']],
		['IPv6 ranges', 'payload:\n  - ::1/128\n  - 2001:db8::/32\n', ['::1/128', '2001:db8::/32']],
	])('reads %s as the YAML reader does', (_, text, items) => {
		expect(plainPayload(text)).toEqual(items)
		expect(parsedPayload(text)).toEqual(items)
	})

	it.each([
		['another key', 'behavior: domain\npayload:\n  - a.test\n'],
		['a key after the list', 'payload:\n  - a.test\nbehavior: domain\n'],
		['a flow list', 'payload: [a.test, b.test]\n'],
		['an item that is a number', 'payload:\n  - 1234\n'],
		['an item that is null', 'payload:\n  -\n  - ~\n'],
		['an item that is a mapping', 'payload:\n  - a: b\n'],
		['an alias', 'payload:\n  - *.a.test\n'],
		['an escape', 'payload:\n  - "a\\u0041.test"\n'],
		['a scalar over two lines', 'payload:\n  - a\n    b\n'],
		['uneven items', 'payload:\n  - a\n    - b\n'],
		['repeated keys', 'payload:\nx-padding: v\nx-padding: v\n'],
		['a document mark', '---\npayload:\n  - a\n'],
		['no payload', 'x-padding: v\n'],
		['a payload of nothing', '# nothing yet\npayload:\n'],
	])('leaves %s to the YAML reader', (_, text) => {
		expect(plainPayload(text)).toBeUndefined()
	})

	// Every text it answers for, the YAML reader reads to the same list.
	it('answers only what the YAML reader reads the same', () => {
		const pieces = ['a.test', '+.b.test', 'DOMAIN,c.test', '1.2.3.0/24', '::1', ' ', '\t', '#', ' #', ':', ': ', '\'', '\'\'', '"', '\\',
			'-', '- ', '?', '*', '&', '!', '|', '>', '[', ']', '{', '}', ',', '%', '@', '`', '~', 'null', 'true', '1', '0x1', '.5', '1e3',
			'<<', '\r', '\u00a0', '\u2028', '\uFEFF', '\u0001', 'é']
		const scalar = fc.array(fc.oneof(
			{ arbitrary: fc.constantFrom('a.test', '+.b.test', 'DOMAIN,c.test', '1.2.3.0/24'), weight: 4 },
			{ arbitrary: fc.constantFrom(...pieces), weight: 2 },
			{ arbitrary: fc.string({ maxLength: 2 }), weight: 1 },
		), { minLength: 1, maxLength: 3 }).map(parts => parts.join(''))
		const line = fc.oneof(
			{ arbitrary: scalar.map(value => `  - ${value}`), weight: 3 },
			{ arbitrary: scalar.map(value => `  - '${value}'`), weight: 2 },
			{ arbitrary: scalar.map(value => `  - "${value}"`), weight: 2 },
			{ arbitrary: scalar.map(value => `- ${value}`), weight: 1 },
			{ arbitrary: scalar, weight: 1 },
			{ arbitrary: fc.constantFrom('', '  # c', '#', 'payload:', '\t- a', '  -', ' \t', '\t# c'), weight: 1 },
		)
		const text = fc.tuple(fc.constantFrom('payload:', 'payload: # c', 'payload:\t', ''), fc.array(line, { maxLength: 5 }),
			fc.constantFrom('\n', '\r\n'))
			.map(([head, lines, breakText]) => [head, ...lines].join(breakText))
		fc.assert(fc.property(text, source => {
			const read = plainPayload(source)
			if (read !== undefined) {
				expect(parsedPayload(source)).toEqual(read)
			}
		}), { numRuns: 3000 })
	})
})
