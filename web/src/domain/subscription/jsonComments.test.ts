import { describe, expect, it } from 'vitest'

import { stripJsonComments } from './jsonComments'

describe('JSON comments', () => {
	it.each([
		['a line comment', '{"a": 1 // one\n}', '{"a": 1  \n}'],
		['a block comment between tokens', '{"a":/*x*/1}', '{"a": 1}'],
		['a comment after an escaped quote', '{"a": "x\\"//y" // z\n}', '{"a": "x\\"//y"  \n}'],
		['a last line comment without a line feed', '{"a": 1} // end', '{"a": 1}  '],
		['no comment', '{"u": "https://x.example/a//b"}', undefined],
		['a string left open', '{"a": "x // y}', undefined],
		['a block comment left open', '{"a": 1 /* x}', undefined],
	])('%s', (_, text, stripped) => {
		expect(stripJsonComments(text)).toBe(stripped)
	})
})
