import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { setSettingsUsable } from '@/services/clientSettings'
import AppUpdateSettings from './AppUpdateSettings.vue'

const stored = () => memorySettings.get('appUpdateSettings') as { intervalHours: number } | undefined

describe('update settings card', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
		setSettingsUsable(true)
	})

	// The number field hands its model a number, as in the browser.
	it('saves a typed interval, and refuses one out of range with a message, keeping the stored one', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
		const card = mount(AppUpdateSettings)
		await flushPromises()
		const field = card.get('input[type="number"]')
		await field.setValue('12')
		await flushPromises()
		expect(stored()?.intervalHours).toBe(12)
		expect(card.find('[role="alert"]').exists()).toBe(false)

		for (const typed of ['0', '-5', '100000', '2.5', '']) {
			await field.setValue(typed)
			await flushPromises()
			expect(stored()?.intervalHours, typed).toBe(12)
			expect((field.element as HTMLInputElement).value, typed).toBe('12')
			expect(card.get('[role="alert"]').text(), typed).toBe('Enter a whole number of hours from 1 to 168; the interval stays at 12 hours.')
			expect(field.attributes('aria-invalid'), typed).toBe('true')
		}
		await field.setValue('24')
		await flushPromises()
		expect(stored()?.intervalHours).toBe(24)
		expect(card.find('[role="alert"]').exists()).toBe(false)
		expect(errors).not.toHaveBeenCalled()
	})
})
