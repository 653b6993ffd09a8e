import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { useSubscriptionsStore } from '@/stores/subscriptions'
import { type NewProfileForm, screenForm, twinOf } from './subscriptionScreen'

function form(name: string, url: string, file: File | null = null): NewProfileForm {
	return { name, url, file, autoUpdateHours: 0 }
}

describe('the add form screened', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
	})

	it.each([
		['trims the name and the address', form(' Home ', ' https://sub.example/a '), { form: form('Home', 'https://sub.example/a') }],
		['takes an import link\'s address and name', form('', 'clash://install-config?url=https://sub.example/a&name=Office'),
			{ form: form('Office', 'https://sub.example/a') }],
		['names an import link without a name', form('', 'clashmeta:///install-config?url=https://sub.example/a'),
			{ form: form('Imported subscription', 'https://sub.example/a') }],
		['refuses a link that is not an import', form('A', 'clash://other'), { error: 'deepLink.rejected' }],
		['refuses a form without a name', form('', 'https://sub.example/a'), { error: 'subscriptions.formIncomplete' }],
		['refuses a form without address or file', form('A', '  '), { error: 'subscriptions.formIncomplete' }],
		['offers the scheme a bare host lacks', form('A', 'sub.example/a'),
			{ error: expect.stringContaining('https://sub.example/a') }],
	])('%s', (_, sent, screened) => {
		expect(screenForm(sent)).toEqual(screened)
	})

	it('a file is taken whatever the address field holds', () => {
		const file = new File(['x'], 'a.yaml')
		expect(screenForm(form('A', 'not an address', file))).toEqual({ form: form('A', 'not an address', file) })
	})

	it('finds the record of the same name and address, never for a file', () => {
		const record = { id: '1', name: 'A', url: 'https://sub.example/a', raw: '{}', sourceRaw: '', providerAutoUpdate: true, autoUpdateHours: 0, updatedAt: '' }
		useSubscriptionsStore().setProfiles([record])
		expect(twinOf(form('A', 'https://sub.example/a'))?.id).toBe('1')
		expect(twinOf(form('A', 'https://sub.example/b'))).toBeUndefined()
		expect(twinOf(form('A', 'https://sub.example/a', new File(['x'], 'a.yaml')))).toBeUndefined()
	})
})
