import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import type { CustomRuleSet } from '@/domain/rules/customRuleSets'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { type FakeBridge, installFakeBridge } from '@/stores/testing/fakeBridge'
import { loadOneNodeProfile } from '@/stores/testing/oneNodeProfile'
import { REFRESH_CHECK_MS, refreshCustomRuleSet, saveCustomRuleSets, startRuleSetRefresh } from './ruleSets'

const DIGEST_A = 'a'.repeat(64)
const DIGEST_B = 'b'.repeat(64)

function entry(fields: Partial<CustomRuleSet> = {}): CustomRuleSet {
	return {
		id: 'ads', name: 'Ads', enabled: true, source: 'https://rules.test/ads.txt', remote: true, viaProxy: false, size: 10,
		digest: DIGEST_A, updatedAt: 1_000, intervalHours: 1, mode: 'route', target: 'reject',
		rules: [{ domain: ['ads.test'] }], ...fields,
	}
}

async function loaded(list: CustomRuleSet[], handlers: Parameters<typeof installFakeBridge>[0] = {}) {
	memorySettings.set('customRuleSets', list)
	const bridge = installFakeBridge(handlers)
	const store = useCustomRulesStore()
	await store.load()
	return { bridge, store }
}

const savedProfiles = (bridge: FakeBridge) => bridge.calls.filter(call => call.cmd === 'save_profile')
	.map(call => JSON.parse(String(call.args.config)) as { route: { rules: Array<Record<string, unknown>> } })

describe('user rule sets', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})
	afterEach(() => vi.useRealTimers())

	it('saves a list: stores it and applies the configuration that holds it', async () => {
		loadOneNodeProfile()
		const { bridge, store } = await loaded([])
		await saveCustomRuleSets([entry()])
		expect(memorySettings.get('customRuleSets')).toEqual([entry()])
		expect(store.entries).toEqual([entry()])
		expect(savedProfiles(bridge).at(-1)?.route.rules).toContainEqual({ rule_set: ['quenmoor-user-ads'], action: 'reject' })
		expect(useConnectionStateStore().busy).toBe(false)
	})

	it.each([
		['an invalid list', [entry(), entry()], 'customRules.invalidFile'],
		['two enabled replacements of one rule set', [entry({ mode: 'replace', target: 'x' }), entry({ id: 'b', mode: 'replace', target: 'x' })],
			'customRules.duplicateOverride'],
	])('refuses %s and keeps the stored list', async (_name, list, key) => {
		loadOneNodeProfile()
		const { bridge, store } = await loaded([entry()])
		await expect(saveCustomRuleSets(list)).rejects.toThrow(key)
		expect(memorySettings.get('customRuleSets')).toEqual([entry()])
		expect(store.entries).toEqual([entry()])
		expect(bridge.names()).not.toContain('save_profile')
	})

	it('refuses a save while the connection changes, and before the list was read', async () => {
		await loaded([])
		useConnectionStateStore().$patch({ busy: true })
		await expect(saveCustomRuleSets([entry()])).rejects.toThrow('native.connectionBusy')
		setActivePinia(createPinia())
		await expect(saveCustomRuleSets([entry()])).rejects.toThrow('error.preferencesNotSaved')
		expect(memorySettings.get('customRuleSets')).toEqual([])
	})

	it('puts the old list and configuration back when applying the new one fails', async () => {
		loadOneNodeProfile()
		let fail = true
		const { bridge, store } = await loaded([entry({ enabled: false })], {
			save_profile: () => {
				if (fail) {
					fail = false
					throw new Error('native.profileSaveFailed')
				}
				return null
			},
		})
		await expect(saveCustomRuleSets([entry()])).rejects.toThrow('native.profileSaveFailed')
		expect(memorySettings.get('customRuleSets')).toEqual([entry({ enabled: false })])
		expect(store.entries).toEqual([entry({ enabled: false })])
		const restored = savedProfiles(bridge).at(-1)!
		expect(restored.route.rules).not.toContainEqual({ rule_set: ['quenmoor-user-ads'], action: 'reject' })
		expect(useConnectionStateStore().busy).toBe(false)
	})

	it('imports a file: the core\'s rules as they are, a text through the rule-file reader, null when cancelled', async () => {
		const answers: unknown[] = [
			{ source: '/home/u/a.srs', size: 5, digest: DIGEST_A, rules: [{ domain: ['a.test'] }] },
			{ source: 'https://rules.test/b.txt', size: 7, digest: DIGEST_B, text: '+.b.test\n' },
			null,
		]
		const { bridge, store } = await loaded([], { import_custom_rules: () => answers.shift() })
		expect(await store.importFile(null)).toEqual({ source: '/home/u/a.srs', size: 5, digest: DIGEST_A, rules: [{ domain: ['a.test'] }] })
		expect(await store.importFile('https://rules.test/b.txt', true)).toMatchObject({ rules: [{ domain_suffix: ['b.test'] }] })
		expect(await store.importFile(null)).toBeNull()
		expect(bridge.calls.filter(call => call.cmd === 'import_custom_rules').map(call => call.args))
			.toEqual([{ url: null, viaProxy: false }, { url: 'https://rules.test/b.txt', viaProxy: true }, { url: null, viaProxy: false }])
		const checked = JSON.parse(String(bridge.calls.find(call => call.cmd === 'validate_subscription')?.args.config))
		expect(checked.route.rule_set).toEqual([{ type: 'inline', tag: 'user-import', rules: [{ domain: ['a.test'] }] }])
	})

	it.each([
		['a text the reader refuses', () => ({ source: 'x', size: 1, digest: DIGEST_A, text: 'a.test\n10.0.0.0/8' }), 'customRules.mixedBehavior'],
		['rules the core refuses', () => ({ source: 'x', size: 1, digest: DIGEST_A, rules: [{ bogus: 1 }] }), 'native.configInvalid'],
	])('an import of %s fails with the reason', async (_name, answer, key) => {
		const { store } = await loaded([], {
			import_custom_rules: answer,
			validate_subscription: () => {
				throw new Error('native.configInvalid')
			},
		})
		await expect(store.importFile(null)).rejects.toThrow(key)
	})

	it('refreshes a remote entry: new rules go through a save, unchanged ones are only stored', async () => {
		loadOneNodeProfile()
		vi.useFakeTimers({ now: 50_000, toFake: ['Date'] })
		let answer: unknown = { source: 'https://rules.test/ads.txt', size: 20, digest: DIGEST_B, rules: [{ domain: ['new.test'] }] }
		const { bridge, store } = await loaded([entry()], { import_custom_rules: () => answer })
		await refreshCustomRuleSet('ads')
		expect(store.entries[0]).toEqual(entry({ size: 20, digest: DIGEST_B, rules: [{ domain: ['new.test'] }], updatedAt: 50_000 }))
		expect(savedProfiles(bridge)).toHaveLength(1)

		answer = { source: 'https://rules.test/ads.txt', size: 20, digest: DIGEST_B, rules: [{ domain: ['new.test'] }] }
		vi.setSystemTime(60_000)
		await refreshCustomRuleSet('ads')
		expect(store.entries[0].updatedAt).toBe(60_000)
		expect(memorySettings.get('customRuleSets')).toEqual(store.entries)
		expect(savedProfiles(bridge)).toHaveLength(1)
	})

	it('drops a refresh result when the entry changed meanwhile or the store stopped', async () => {
		let release: ((value: unknown) => void) | undefined
		const { bridge, store } = await loaded([entry()], {
			import_custom_rules: () => new Promise(resolve => {
				release = resolve
			}),
		})
		const fresh = { source: 'https://rules.test/ads.txt', size: 1, digest: DIGEST_B, rules: [{ domain: ['x.test'] }] }
		const asked = () => bridge.names().filter(name => name === 'import_custom_rules').length
		const changed = refreshCustomRuleSet('ads')
		await vi.waitFor(() => expect(asked()).toBe(1))
		await store.persist([entry({ name: 'Renamed' })])
		release!(fresh)
		await changed
		expect(store.entries).toEqual([entry({ name: 'Renamed' })])

		const stopped = refreshCustomRuleSet('ads')
		await vi.waitFor(() => expect(asked()).toBe(2))
		startRuleSetRefresh().stop()
		release!(fresh)
		await stopped
		expect(store.entries).toEqual([entry({ name: 'Renamed' })])
	})

	it('refreshes due entries every five minutes and keeps a failure as its error', async () => {
		loadOneNodeProfile()
		vi.useFakeTimers({ now: 10_000_000 })
		const { bridge, store } = await loaded([entry(), entry({ id: 'later', updatedAt: 10_000_000 })], {
			import_custom_rules: () => {
				throw new Error('customRules.invalidUrl')
			},
		})
		const loop = startRuleSetRefresh()
		await vi.advanceTimersByTimeAsync(REFRESH_CHECK_MS - 1)
		expect(bridge.names()).not.toContain('import_custom_rules')
		await vi.advanceTimersByTimeAsync(1)
		await vi.waitFor(() => expect(store.error).toBe('customRules.invalidUrl'))
		expect(bridge.calls.filter(call => call.cmd === 'import_custom_rules').map(call => call.args.url)).toEqual(['https://rules.test/ads.txt'])
		expect(store.working).toBe(false)
		loop.stop()
		await vi.advanceTimersByTimeAsync(REFRESH_CHECK_MS * 2)
		expect(bridge.calls.filter(call => call.cmd === 'import_custom_rules')).toHaveLength(1)
	})
})
