import { describe, expect, it } from 'vitest'

import { isObject } from './isObject'

describe('isObject', () => {
	it.each([
		['an empty object', {}, true],
		['an object with members', { key: 'value' }, true],
		['an object without a prototype', Object.create(null) as unknown, true],
		['an object whose members look like an array', { 0: 'a', length: 1 }, true],
		['an array', [], false],
		['an array of objects', [{}], false],
		['null', null, false],
		['undefined', undefined, false],
		['a text', 'text', false],
		['a number', 0, false],
		['a boolean', true, false],
		['a function', () => ({}), false],
	])('%s', (_name, value, expected) => {
		expect(isObject(value)).toBe(expected)
	})
})
