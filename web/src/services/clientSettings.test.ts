import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { useCustomRulesStore } from '@/stores/customRules'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { notifier } from './notifier'
import { loadSettingOrDefault } from './clientSettings'

// On the desktop the client settings are the native side's file: what a
// page cannot use of a stored value leaves it only with the value's copy
// kept beside that file, in the same call that writes the rest.
vi.mock('@/bridge/host', async importOriginal => {
	const actual = await importOriginal<typeof import('@/bridge/host')>()
	return { ...actual, facilities: { ...actual.facilities, desktop: true, settings: true } }
})

const DROPPED = { count: 1, file: '/home/u/.config/dev.velmora.client/velmora-settings.dropped.json' }

function storedSettings(values: Record<string, unknown>) {
	return installFakeBridge({
		get_client_setting: args => values[String(args.key)] ?? null,
		set_client_setting: args => ({ revision: 2, ...(args.setAside ? { setAside: DROPPED } : {}) }),
	})
}

const setCalls = (bridge: ReturnType<typeof installFakeBridge>) => bridge.calls.filter(call => call.cmd === 'set_client_setting')
	.map(call => call.args)

describe('stored values a page cannot use', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
	})

	it('keep a value the rule refuses beside the file when the default takes its place', async () => {
		const bridge = storedSettings({ networkSecurity: { protect: 'sometimes' } })
		const value = await loadSettingOrDefault('networkSecurity', { protect: true }, stored => {
			if (typeof (stored as { protect?: unknown }).protect !== 'boolean') {
				throw new Error('refused')
			}
			return stored as { protect: boolean }
		})
		expect(value).toEqual({ protect: true })
		expect(setCalls(bridge)).toEqual([{ key: 'networkSecurity', value: { protect: true }, setAside: [{ protect: 'sometimes' }] }])
	})

	it('keep the user rule sets that cannot be read beside the file, the others listed, and say where', async () => {
		const usable = {
			id: 'mine', name: 'Mine', enabled: false, source: 'mine.txt', remote: false, viaProxy: false, size: 1,
			digest: 'c'.repeat(64), updatedAt: 0, intervalHours: 0, mode: 'route', target: 'direct', rules: [],
		}
		const broken = { ...usable, id: 'x', name: '' }
		const bridge = storedSettings({ customRuleSets: [broken, usable] })
		const shown = vi.spyOn(notifier, 'show')
		const store = useCustomRulesStore()
		await store.load()
		expect(store.ready).toBe(true)
		expect(store.entries).toEqual([usable])
		expect(setCalls(bridge)).toEqual([{ key: 'customRuleSets', value: [usable], setAside: [broken] }])
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ stays: true, body: expect.stringContaining(DROPPED.file) }))
	})
})
