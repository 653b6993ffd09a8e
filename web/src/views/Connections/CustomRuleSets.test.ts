import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import SelectMenu from '@/components/SelectMenu.vue'
import type { CustomRuleSet } from '@/domain/rules/customRuleSets'
import { confirmations } from '@/services/confirmations'
import { useCustomRulesStore } from '@/stores/customRules'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { type Handler, installFakeBridge } from '@/stores/testing/fakeBridge'
import CustomRuleSets from './CustomRuleSets.vue'

const DIGEST = 'a'.repeat(64)
const ENTRY: CustomRuleSet = {
	id: 'ads', name: 'Ads', enabled: true, source: 'https://rules.test/ads.txt', remote: true, viaProxy: false, size: 2048,
	digest: DIGEST, updatedAt: 1_000, intervalHours: 6, mode: 'route', target: 'Streaming', rules: [{ domain: ['ads.test'] }],
}

// A deadline for work that waits on the store, not a time limit.
const SETTLED = { timeout: 10_000 }

function loadProfile(groups: string[]): void {
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: JSON.stringify({
		outbounds: [
			{ type: 'shadowsocks', tag: 'A', server: '127.0.0.1', server_port: 1 },
			...groups.map(tag => ({ type: 'selector', tag, outbounds: ['A'] })),
		],
		route: { rule_set: [{ type: 'remote', tag: 'geosite-ads', format: 'binary', url: 'https://rules.test/x.srs' }] },
	}) })
	useNodesStore().setNodes([
		{ id: 'A', name: 'A', region: '', host: '127.0.0.1', port: 1, protocol: 'shadowsocks', agentOnline: true, appliedConfigVersion: 0, latestConfigVersion: 0 },
	])
	useNodesStore().$patch({ selectedNode: 'A' })
}

async function opened(entries: CustomRuleSet[], handlers: Record<string, Handler> = {}) {
	memorySettings.set('customRuleSets', entries)
	const bridge = installFakeBridge(handlers)
	const panel = mount(CustomRuleSets, { attachTo: document.body })
	await flushPromises()
	;(panel.vm as unknown as { open: () => void }).open()
	await flushPromises()
	return { bridge, panel }
}

async function choose(panel: VueWrapper, field: string, value: string): Promise<void> {
	panel.findAllComponents(SelectMenu).find(menu => menu.attributes('data-field') === field)!.vm.$emit('update:modelValue', value)
	await flushPromises()
}

const stored = () => memorySettings.get('customRuleSets') as CustomRuleSet[]
const editorError = (panel: VueWrapper) => panel.get('#custom-rule-set-editor [role="alert"]').text()

describe('user rule sets panel', { timeout: 30_000 }, () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})

	it('adds a rule set from a URL and shows its card', async () => {
		loadProfile(['Streaming'])
		const { bridge, panel } = await opened([], {
			import_custom_rules: args => ({ source: String(args.url), size: 1536, digest: DIGEST, text: '+.ads.test\n' }),
		})
		expect(panel.text()).toContain('No user rule sets yet')
		await panel.get('#custom-rules-add').trigger('click')
		await panel.get('input[name="name"]').setValue(' Ads ')
		await panel.get('input[name="url"]').setValue('https://rules.test/ads.txt')
		await choose(panel, 'target', 'Streaming')
		await panel.get('input[name="interval"]').setValue('12')
		await panel.get('input[name="viaProxy"]').setValue(true)
		await panel.get('#custom-rules-save').trigger('click')
		await vi.waitFor(() => expect(stored()).toHaveLength(1), SETTLED)

		expect(bridge.calls.find(call => call.cmd === 'import_custom_rules')?.args).toEqual({ url: 'https://rules.test/ads.txt', viaProxy: true })
		expect(stored()[0]).toMatchObject({
			name: 'Ads', enabled: true, remote: true, viaProxy: true, intervalHours: 12, mode: 'route', target: 'Streaming',
			source: 'https://rules.test/ads.txt', rules: [{ domain_suffix: ['ads.test'] }],
		})
		expect(panel.find('#custom-rule-set-editor form').exists()).toBe(false)
		const card = panel.get(`[data-entry="${stored()[0].id}"]`)
		expect(card.text()).toContain('Source: https://rules.test/ads.txt')
		expect(card.text()).toContain('Route matches · Streaming')
		expect(card.text()).toContain('Size: 1.5 KB')
		expect(card.find('[data-action="refresh"]').exists()).toBe(true)
	})

	it('takes a picked file, names the entry after it, and switching to replace offers the profile\'s rule sets', async () => {
		loadProfile([])
		const { panel } = await opened([], {
			import_custom_rules: () => ({ source: '/home/u/block.srs', size: 10, digest: DIGEST, rules: [{ domain: ['b.test'] }] }),
		})
		await panel.get('#custom-rules-add').trigger('click')
		await panel.get('#custom-rules-file').trigger('click')
		await flushPromises()
		expect((panel.get('input[name="name"]').element as HTMLInputElement).value).toBe('block.srs')
		expect(panel.get('[data-held-file]').text()).toBe('block.srs')
		expect(panel.find('input[name="interval"]').exists()).toBe(false)
		await choose(panel, 'mode', 'replace')
		await panel.get('#custom-rules-save').trigger('click')
		await vi.waitFor(() => expect(stored()).toHaveLength(1), SETTLED)
		expect(stored()[0]).toMatchObject({ source: '/home/u/block.srs', remote: false, mode: 'replace', target: 'geosite-ads', intervalHours: 0 })
		expect(panel.get(`[data-entry="${stored()[0].id}"] [data-action="remove"]`).text()).toBe('Reset')
	})

	it.each([
		['a blank name', '  ', 'https://rules.test/a.txt', () => null, 'Enter a name for the rule set.'],
		['an address the import refuses', 'A', 'http://rules.test/a.txt', () => {
			throw new Error('customRules.invalidUrl')
		}, 'Enter an HTTPS address'],
		['a file the reader refuses', 'A', 'https://rules.test/a.txt', () => ({ source: 'x', size: 1, digest: DIGEST, text: 'a.test\n10.0.0.0/8' }),
			'The file mixes domains and address ranges. Split it into two rule sets.'],
		['no file at all', 'A', '', () => null, 'The rule file is invalid'],
	])('keeps the editor open with the reason for %s, and stores nothing', async (_name, name, url, answer, text) => {
		loadProfile([])
		const { panel } = await opened([], { import_custom_rules: answer })
		await panel.get('#custom-rules-add').trigger('click')
		await panel.get('input[name="name"]').setValue(name)
		await panel.get('input[name="url"]').setValue(url)
		await panel.get('#custom-rules-save').trigger('click')
		await vi.waitFor(() => expect(editorError(panel)).toBe(text), SETTLED)
		expect(stored()).toEqual([])
		expect(panel.find('#custom-rule-set-editor form').exists()).toBe(true)
	})

	it('warns about a vanished target, keeps it selectable, and edits without importing again', async () => {
		loadProfile([])
		const { bridge, panel } = await opened([ENTRY])
		const card = panel.get('[data-entry="ads"]')
		expect(card.find('[data-warning="noTarget"]').text()).toBe('Choose a target')
		await card.get('[data-action="edit"]').trigger('click')
		const target = panel.findAllComponents(SelectMenu).find(menu => menu.attributes('data-field') === 'target')!
		expect((target.props() as { options: Array<{ value: string }> }).options.map(option => option.value)).toEqual(['Streaming', 'direct', 'select', 'reject'])
		await panel.get('input[name="name"]').setValue('Ads, renamed')
		await panel.get('#custom-rules-save').trigger('click')
		await vi.waitFor(() => expect(stored()[0].name).toBe('Ads, renamed'), SETTLED)
		expect(stored()[0]).toEqual({ ...ENTRY, name: 'Ads, renamed' })
		expect(bridge.names()).not.toContain('import_custom_rules')
	})

	it('switches an entry off and on, and refuses a second enabled replacement of one rule set', async () => {
		loadProfile([])
		const replacing = { ...ENTRY, remote: false, mode: 'replace' as const, target: 'geosite-ads' }
		const { panel } = await opened([replacing, { ...replacing, id: 'other', enabled: false }])
		await panel.get('[data-entry="ads"] [data-action="enabled"]').setValue(false)
		// The switches wait while a save runs.
		const idle = () => vi.waitFor(() => expect(panel.get('[data-entry="other"] [data-action="enabled"]').attributes('disabled'))
			.toBeUndefined(), SETTLED)
		await vi.waitFor(() => expect(stored()[0].enabled).toBe(false), SETTLED)
		await idle()
		await panel.get('[data-entry="other"] [data-action="enabled"]').setValue(true)
		await vi.waitFor(() => expect(stored()[1].enabled).toBe(true), SETTLED)
		await idle()
		await panel.get('[data-entry="ads"] [data-action="enabled"]').setValue(true)
		await vi.waitFor(() => expect(panel.get('#custom-rule-sets [role="alert"]').text())
			.toBe('Two enabled rule sets replace the same target'), SETTLED)
		expect(stored().map(entry => entry.enabled)).toEqual([false, true])
		expect((panel.get('[data-entry="ads"] [data-action="enabled"]').element as HTMLInputElement).checked).toBe(false)
	})

	it('removes an entry only once confirmed', async () => {
		loadProfile(['Streaming'])
		const { panel } = await opened([ENTRY])
		await panel.get('[data-entry="ads"] [data-action="remove"]').trigger('click')
		expect(confirmations.current.value).toMatchObject({ title: 'customRules.remove', body: 'customRules.deleteBody' })
		confirmations.settle(confirmations.current.value!.id, false)
		await flushPromises()
		expect(stored()).toEqual([ENTRY])
		await panel.get('[data-entry="ads"] [data-action="remove"]').trigger('click')
		confirmations.settle(confirmations.current.value!.id, true)
		await vi.waitFor(() => expect(stored()).toEqual([]), SETTLED)
		expect(panel.text()).toContain('No user rule sets yet')
	})

	it('refreshes a remote entry and shows the store\'s refresh failure', async () => {
		loadProfile(['Streaming'])
		const { panel } = await opened([ENTRY], {
			import_custom_rules: () => {
				throw new Error('customRules.proxyRequired')
			},
		})
		await panel.get('[data-entry="ads"] [data-action="refresh"]').trigger('click')
		await vi.waitFor(() => expect(panel.get('#custom-rule-sets [role="alert"]').text())
			.toBe('Connect first to download through the proxy'), SETTLED)
		expect(stored()).toEqual([ENTRY])
		useCustomRulesStore().$patch({ error: 'customRules.invalidFile' })
		await flushPromises()
		expect(panel.findAll('#custom-rule-sets [role="alert"]').map(line => line.text())).toContain('The rule file is invalid')
	})
})
