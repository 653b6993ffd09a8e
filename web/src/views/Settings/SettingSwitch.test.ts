import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'

import SettingSwitch from './SettingSwitch.vue'

describe('setting switch', () => {
	it('asks for the other value and keeps showing the model until the owner changes it', async () => {
		const row = mount(SettingSwitch, { props: { modelValue: true, label: 'Launch at login' } })
		const box = row.get('input').element as HTMLInputElement
		// As a click does: the box flips, then "change" fires.
		await row.get('input').setValue(false)
		expect(row.emitted('update:modelValue')).toEqual([[false]])
		// Declined: the model stays on, and so does the switch.
		expect(box.checked).toBe(true)
		await row.setProps({ modelValue: false })
		expect(box.checked).toBe(false)
		await row.get('input').setValue(true)
		expect(row.emitted('update:modelValue')).toEqual([[false], [true]])
		expect(box.checked).toBe(false)
	})
})
