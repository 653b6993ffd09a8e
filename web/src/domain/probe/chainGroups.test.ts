import { describe, expect, it } from 'vitest'

import { chainRole, initialChainGroup, moveItem, randomId } from './chainGroups'

describe('saved chains', () => {
	it('makes ids from the time and four base-36 characters', () => {
		expect(randomId(36 ** 3, () => new Uint8Array([0, 35, 36, 255]))).toBe('g1000 0z03'.replace(' ', ''))
	})

	const groups = [{ id: 'g1', nodes: ['A', 'B'] }, { id: 'g2', nodes: ['B', 'C'] }]
	it.each([
		['the saved chain equal to the applied one', ['B', 'C'], 'g2'],
		['the first saved chain when none is applied', [], 'g1'],
		['none when the applied chain is not saved', ['C', 'A'], undefined],
		['none for the same nodes in another order', ['B', 'A'], undefined],
	])('opens with %s', (_, applied, id) => {
		expect(initialChainGroup(groups, applied)?.id).toBe(id)
	})

	it.each([
		[0, 2, ['b', 'c', 'a']],
		[2, 0, ['c', 'a', 'b']],
		[1, 1, ['a', 'b', 'c']],
		[1, 5, ['a', 'b', 'c']],
	])('moves %i to %i', (from, to, result) => {
		expect(moveItem(['a', 'b', 'c'], from, to)).toEqual(result)
	})

	it.each([
		[0, 1, 'chain.node'], [0, 3, 'chain.entry'], [1, 3, 'chain.relay'], [2, 3, 'chain.exit'],
	])('position %i of %i is %s', (index, length, role) => {
		expect(chainRole(index, length)).toBe(role)
	})
})
