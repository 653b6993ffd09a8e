import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'

import SegmentedControl from './SegmentedControl.vue'

const options = [
	{ value: 'a', label: 'A' },
	{ value: 'b', label: 'B', disabled: true },
	{ value: 'c', label: 'C' },
]

describe('segmented control', () => {
	it.each([
		['ArrowRight', 'a', 'c'],
		['ArrowRight', 'c', 'a'],
		['ArrowLeft', 'a', 'c'],
		['End', 'a', 'c'],
		['Home', 'c', 'a'],
	])('%s from %s chooses %s, skipping disabled options', async (key, from, to) => {
		const control = mount(SegmentedControl, { props: { modelValue: from, options, label: 'Mode' } })
		const index = options.findIndex(option => option.value === from)
		await control.findAll('button')[index].trigger('keydown', { key })
		expect(control.emitted('update:modelValue')?.[0]).toEqual([to])
	})

	it('marks the chosen option pressed and only it focusable', () => {
		const control = mount(SegmentedControl, { props: { modelValue: 'c', options, label: 'Mode' } })
		expect(control.findAll('button').map(button => [button.attributes('aria-pressed'), button.attributes('tabindex')]))
			.toEqual([['false', '-1'], ['false', '-1'], ['true', '0']])
	})
})
