import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useNodesStore } from '@/stores/nodes'
import { useSettingsStore } from '@/stores/settings'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { useUiStore } from '@/stores/ui'
import RulesView from './RulesView.vue'

const SITES = Array.from({ length: 150 }, (_, i) => `site${i}.test`)

function loadProfile(rules: unknown[] | undefined): void {
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: JSON.stringify({
		outbounds: [{ type: 'shadowsocks', tag: 'A', server: '127.0.0.1', server_port: 1 }],
		...(rules ? { route: { rules } } : {}),
	}) })
	const nodes = useNodesStore()
	nodes.setNodes([
		{ id: 'A', name: 'Tokyo 01', region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 },
	])
	nodes.$patch({ selectedNode: 'A' })
}

const cells = (page: ReturnType<typeof mount>) =>
	page.findAll('tbody tr').map(row => row.findAll('td').map(cell => cell.text()).join(' | '))

describe('Rules view', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
		installFakeBridge()
	})
	afterEach(() => vi.useRealTimers())

	it('lists the policies and the subscription\'s rules with sources and shown targets, then pages', async () => {
		loadProfile([{ domain_suffix: SITES, outbound: 'direct' }, { outbound: 'A' }])
		useSettingsStore().$patch(state => {
			// Replaced whole, as an assignment would; a patch object would merge.
			Object.assign(state, { appPolicies: { curl: 'block' } })
		})
		const page = mount(RulesView, { attachTo: document.body })
		await flushPromises()
		const shown = cells(page)
		expect(shown[0]).toBe('PROCESS-REGEX | (?:^|/)curl(?:\\.app/|$) | Block | Application')
		expect(shown[1]).toBe('DOMAIN-SUFFIX | site0.test | Direct | Subscription')
		expect(shown).toHaveLength(100)
		expect(page.get('tbody tr td').attributes('title')).toBe('Rule group #1')
		expect(page.get('#rules-count').text()).toBe('153 entries')
		expect(page.get('#rules-page').text()).toBe('Page 1 / 2')

		await page.get('[aria-label="Next page"]').trigger('click')
		expect(page.get('#rules-page').text()).toBe('Page 2 / 2')
		expect(cells(page).slice(-2)).toEqual(['MATCH | * | Tokyo 01 | Subscription', 'FINAL | * | Tokyo 01 | Fallback'])
		expect(page.get('[aria-label="Last page"]').attributes('disabled')).toBeDefined()

		// A change in the stores rebuilds the list and returns to page 1.
		useSettingsStore().$patch(state => {
			// Replaced whole, as an assignment would; a patch object would merge.
			Object.assign(state, { appPolicies: {} })
		})
		await flushPromises()
		expect(page.get('#rules-page').text()).toBe('Page 1 / 2')
		expect(cells(page)[0]).toBe('DOMAIN-SUFFIX | site0.test | Direct | Subscription')
		page.unmount()
	})

	it('searches after typing stops, with whole words and an invalid pattern', async () => {
		vi.useFakeTimers()
		loadProfile([{ domain_suffix: SITES, outbound: 'direct' }, { domain: ['site1.test.more'], outbound: 'A' }])
		const page = mount(RulesView, { attachTo: document.body })
		await flushPromises()
		await page.get('#rules-search').setValue('site1.test')
		await page.get('[data-option="wholeWord"]').setValue(true)
		expect(page.get('#rules-count').text()).toBe('152 entries')
		vi.advanceTimersByTime(120)
		await flushPromises()
		// The domain that runs on after the word still matches: "." ends a word.
		expect(cells(page)).toEqual(['DOMAIN-SUFFIX | site1.test | Direct | Subscription', 'DOMAIN | site1.test.more | Tokyo 01 | Subscription'])

		await page.get('[data-option="regex"]').setValue(true)
		await page.get('#rules-search').setValue('site(')
		vi.advanceTimersByTime(120)
		await flushPromises()
		expect(page.get('#rules-search').attributes('aria-invalid')).toBe('true')
		expect(page.text()).toContain('Invalid regular expression')
		expect(page.text()).toContain('No matching rules')
		page.unmount()
	})

	it('without a profile it points to the subscriptions page', async () => {
		const page = mount(RulesView, { attachTo: document.body })
		await flushPromises()
		expect(page.text()).toContain('Add a subscription to see its rules')
		await page.get('.empty-state button').trigger('click')
		expect(useUiStore().tab).toBe('sub')
		page.unmount()
	})

	it('offers the built-in switches where the built-in routing applies, and lists their rules', async () => {
		loadProfile(undefined)
		const page = mount(RulesView, { attachTo: document.body })
		await flushPromises()
		expect(cells(page).map(row => row.split(' | ').at(-1))).toEqual(['Built-in', 'Built-in', 'Fallback'])
		await page.get('#rules-ads').setValue(true)
		await flushPromises()
		expect(useConnectionChoicesStore().adBlock).toBe(true)
		expect(cells(page)[0]).toMatch(/^LOGICAL \| \{"rule_set":\["geosite-category-ads-all"\]\} \| Block \| Built-in$/)

		loadProfile([{ outbound: 'A' }])
		await flushPromises()
		expect(page.find('#rules-ads').exists()).toBe(false)
		page.unmount()
	})

	it('edits the active subscription\'s own rules in the dialog, and the listing follows the save', async () => {
		loadProfile([{ domain_suffix: ['old.test'], outbound: 'direct' }])
		const subscriptions = useSubscriptionsStore()
		const raw = subscriptions.rawProfile
		subscriptions.$patch({ externalProfiles: [{
			id: 'sub-1', name: 'Home', url: '', raw, sourceRaw: raw, providerAutoUpdate: true, autoUpdateHours: 0,
			updatedAt: '2026-01-01T00:00:00.000Z',
		}] })
		subscriptions.$patch({ activeExternalId: 'sub-1' })
		const page = mount(RulesView, { attachTo: document.body })
		await flushPromises()
		expect(cells(page)).toContain('DOMAIN-SUFFIX | old.test | Direct | Subscription')

		await page.get('#rules-edit').trigger('click')
		await page.get('[data-value="old.test"] [data-action="delete"]').trigger('click')
		await page.get('#profile-rules input[name="content"]').setValue('new.test')
		await page.get('#profile-rules form').trigger('submit')
		await page.get('#profile-rules-save').trigger('click')
		await vi.waitFor(() => expect(page.find('#profile-rules').exists()).toBe(false), { timeout: 10_000 })
		// The rule is the user's, and a subscription left without rules of its
		// own keeps the built-in routing (and its switches) behind it.
		expect(cells(page)).toEqual([
			'DOMAIN-SUFFIX | new.test | Direct | User rule sets',
			'IP-PRIVATE | true | Direct | Built-in',
			'LOGICAL | {"rule_set":["geosite-cn","geoip-cn"]} | Direct | Built-in',
			'FINAL | * | A | Fallback',
		])
		expect(page.find('#rules-ads').exists()).toBe(true)
		expect(subscriptions.currentExternal?.userRules).toEqual([{ domain_suffix: ['new.test'], outbound: 'direct' }])
		page.unmount()
	})

	it('offers no rules editor for a profile that is not a stored subscription', async () => {
		loadProfile([{ outbound: 'A' }])
		const page = mount(RulesView, { attachTo: document.body })
		await flushPromises()
		expect(page.find('#rules-edit').exists()).toBe(false)
		page.unmount()
	})

	it('opens the user rule sets, and a set switched on there is listed under its own source', { timeout: 30_000 }, async () => {
		loadProfile([{ outbound: 'A' }])
		memorySettings.set('customRuleSets', [{
			id: 'ads', name: 'Ads', enabled: false, source: '/home/u/ads.srs', remote: false, viaProxy: false, size: 10,
			digest: 'a'.repeat(64), updatedAt: 1_000, intervalHours: 0, mode: 'route', target: 'reject', rules: [{ domain: ['ads.test'] }],
		}])
		const page = mount(RulesView, { attachTo: document.body })
		await flushPromises()
		expect(cells(page).join('\n')).not.toContain('ads.test')
		await page.get('#rules-custom').trigger('click')
		expect(page.get('#custom-rule-sets').attributes('open')).toBeDefined()
		await page.get('[data-entry="ads"] [data-action="enabled"]').setValue(true)
		// The listing shows route rules: the user set is one rule naming its rule set.
		await vi.waitFor(() => expect(cells(page)[0]).toBe('LOGICAL | {"rule_set":["quenmoor-user-ads"]} | Block | User rule sets'),
			{ timeout: 10_000 })
		page.unmount()
	})
})
