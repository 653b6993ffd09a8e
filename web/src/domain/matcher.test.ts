import { describe, expect, it } from 'vitest'

import { createMatcher } from './matcher'

const off = { caseSensitive: false, wholeWord: false, regex: false }

describe('matcher', () => {
	it.each([
		['empty query matches everything', '  ', off, 'anything', true],
		['plain text ignores case', 'GitHub', off, 'api.github.com', true],
		['plain text escapes pattern characters', 'a.c', off, 'abc', false],
		['plain text with pattern characters', 'a.c', off, 'x a.c y', true],
		['case-sensitive', 'GitHub', { ...off, caseSensitive: true }, 'api.github.com', false],
		['whole word at a dot', 'github', { ...off, wholeWord: true }, 'api.github.com', true],
		['whole word inside a word', 'git', { ...off, wholeWord: true }, 'api.github.com', false],
		['whole word with letters of other scripts', '東京', { ...off, wholeWord: true }, '東京节点', false],
		['regular expression', '^api\\.', { ...off, regex: true }, 'api.github.com', true],
		['regular expression as plain text when off', '^api', off, 'api.github.com', false],
	])('%s', (_, query, options, text, result) => {
		const matcher = createMatcher(query, options)
		expect(matcher.ok).toBe(true)
		expect(matcher.test(text)).toBe(result)
	})

	it('a pattern that does not compile matches nothing', () => {
		const matcher = createMatcher('(unclosed', { ...off, regex: true })
		expect(matcher.ok).toBe(false)
		expect(matcher.test('(unclosed')).toBe(false)
	})
})
