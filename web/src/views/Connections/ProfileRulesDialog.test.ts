import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import SelectMenu from '@/components/SelectMenu.vue'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import ProfileRulesDialog from './ProfileRulesDialog.vue'

const OUTBOUNDS = [
	{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' },
	{ type: 'selector', tag: 'select', outbounds: ['HK-01'] },
]
const TWO_VALUES = { domain_suffix: ['a.test', 'b.test'], outbound: 'select' }
const RULES = [
	{ domain_suffix: ['keep.test'], outbound: 'select' },
	TWO_VALUES,
	{ port: [22], action: 'reject' },
	{ outbound: 'select' },
]

function stored(raw = JSON.stringify({ outbounds: OUTBOUNDS, route: { rules: RULES } })): SubscriptionRecord {
	const record: SubscriptionRecord = {
		id: 'sub-1', name: 'Home', url: 'https://sub.example/a', raw, sourceRaw: raw, providerAutoUpdate: true,
		autoUpdateHours: 6, updatedAt: '2026-01-01T00:00:00.000Z',
	}
	useSubscriptionsStore().setProfiles([record])
	return record
}

// A deadline for work that waits on the store, not a time limit.
const SETTLED = { timeout: 10_000 }

const values = (dialog: VueWrapper) => dialog.findAll('.simple-row__value').map(row => row.text())
const storedRules = () => JSON.parse(useSubscriptionsStore().externalProfiles[0].raw).route.rules as unknown[]

async function choose(dialog: VueWrapper, field: 'type' | 'policy', value: string): Promise<void> {
	dialog.findAllComponents(SelectMenu).find(menu => menu.attributes('data-field') === field)!.vm.$emit('update:modelValue', value)
	await dialog.vm.$nextTick()
}

describe('profile rules dialog', { timeout: 30_000 }, () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge()
	})

	it('lists the simple rules, adds one before the catch-all, edits and deletes, and saves the rest untouched', async () => {
		const record = stored()
		const dialog = mount(ProfileRulesDialog, { props: { record } })
		expect(values(dialog)).toEqual(['keep.test', '22'])
		expect(dialog.get('.simple-count').text()).toBe('2 rules')

		await choose(dialog, 'type', 'port')
		await dialog.get('input[name="content"]').setValue('443')
		await choose(dialog, 'policy', 'select')
		await dialog.get('form').trigger('submit')
		expect(values(dialog)).toEqual(['keep.test', '22', '443'])

		await dialog.get('[data-value="22"] [data-action="edit"]').trigger('click')
		expect(dialog.get('#profile-rules-submit').text()).toBe('Update rule')
		expect(dialog.get('[data-value="22"]').classes()).toContain('is-editing')
		await dialog.get('input[name="content"]').setValue('2222')
		await dialog.get('form').trigger('submit')
		expect(values(dialog)).toEqual(['keep.test', '2222', '443'])
		expect(dialog.get('#profile-rules-submit').text()).toBe('Add rule')

		await dialog.get('input[name="filter"]').setValue(' KEEP ')
		expect(values(dialog)).toEqual(['keep.test'])
		await dialog.get('[data-value="keep.test"] [data-action="delete"]').trigger('click')
		expect(dialog.text()).toContain('No rules yet')

		await dialog.get('#profile-rules-save').trigger('click')
		await vi.waitFor(() => expect(dialog.emitted('close')).toHaveLength(1), SETTLED)
		expect(storedRules()).toEqual([
			TWO_VALUES,
			{ port: [2222], action: 'reject' },
			{ port: [443], outbound: 'select' },
			{ outbound: 'select' },
		])
		expect(useSubscriptionsStore().externalProfiles[0].providerAutoUpdate).toBe(false)
		// The added rule is marked as the user's; the edited one stays the
		// subscription's.
		expect(useSubscriptionsStore().externalProfiles[0].userRules).toEqual([{ port: [443], outbound: 'select' }])
	})

	it.each([
		['port', '0'], ['port', '65536'], ['port', '8.5'], ['port', '   '],
		['domain_suffix', 'bad domain!!'], ['domain', 'http://a.test/'], ['ip_cidr', '10.0.0.0/40'],
	])('refuses the %s %j and keeps the list', async (type, content) => {
		const dialog = mount(ProfileRulesDialog, { props: { record: stored() } })
		await choose(dialog, 'type', type)
		await dialog.get('input[name="content"]').setValue(content)
		await dialog.get('form').trigger('submit')
		expect(dialog.text()).toContain('The content is not valid for this type')
		expect(values(dialog)).toEqual(['keep.test', '22'])
		await dialog.get('input[name="content"]').setValue('44')
		expect(dialog.text()).not.toContain('The content is not valid for this type')
	})

	it('keeps the dialog open with the error and the profile unchanged when the save is refused', async () => {
		const record = stored()
		useConnectionStateStore().$patch({ busy: true })
		const dialog = mount(ProfileRulesDialog, { props: { record } })
		await dialog.get('[data-value="22"] [data-action="delete"]').trigger('click')
		await dialog.get('#profile-rules-save').trigger('click')
		await vi.waitFor(() => expect(dialog.get('[role="alert"]').text()).toBe('A connection operation is in progress. Try again shortly.'), SETTLED)
		expect(dialog.emitted('close')).toBeUndefined()
		expect(storedRules()).toEqual(RULES)
		expect(values(dialog)).toEqual(['keep.test'])
	})

	it('shows a profile that does not parse as an error and offers no save', () => {
		const dialog = mount(ProfileRulesDialog, { props: { record: stored('{ not json') } })
		expect(dialog.get('[role="alert"]').text()).toBe('The subscription is not in a supported format')
		expect(dialog.get('#profile-rules-save').attributes('disabled')).toBeDefined()
	})
})
