import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { notifier } from '@/services/notifier'
import { setSettingsUsable } from '@/services/clientSettings'
import { useSettingsStore } from './settings'

// On the desktop the client settings are the native side's file: what the
// settings store cannot use of a stored value is kept beside that file in
// the call that writes the rest, and the page says where.
vi.mock('@/bridge/host', async importOriginal => {
	const actual = await importOriginal<typeof import('@/bridge/host')>()
	return { ...actual, facilities: { ...actual.facilities, desktop: true, settings: true } }
})

const DROPPED = { count: 2, file: '/home/u/.config/dev.velmora.client/velmora-settings.dropped.json' }

const setCalls = (bridge: ReturnType<typeof installFakeBridge>) => bridge.calls.filter(call => call.cmd === 'set_client_setting')
	.map(call => call.args)

describe('stored settings the page cannot use', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		setSettingsUsable(true)
	})

	it('keep the application policies that cannot be used beside the file, the others in place, and say where once', async () => {
		const values: Record<string, unknown> = {
			appPolicies: { '/usr/bin/firefox': 'proxy', '': 'direct', '/usr/bin/curl': 'sometimes', '/usr/bin/git': 'direct' },
		}
		const bridge = installFakeBridge({
			get_client_setting: args => values[String(args.key)] ?? null,
			set_client_setting: args => {
				values[String(args.key)] = args.value
				return { revision: 2, ...(args.setAside ? { setAside: DROPPED } : {}) }
			},
			load_network_settings: () => ({ proxyPort: 2080, allowLan: false }),
		})
		const shown = vi.spyOn(notifier, 'show')
		const settings = useSettingsStore()
		await settings.loadNetwork()
		expect(settings.appPolicies).toEqual({ '/usr/bin/firefox': 'proxy', '/usr/bin/git': 'direct' })
		expect(setCalls(bridge).filter(call => call.key === 'appPolicies')).toEqual([{
			key: 'appPolicies', value: { '/usr/bin/firefox': 'proxy', '/usr/bin/git': 'direct' },
			setAside: [{ '': 'direct' }, { '/usr/bin/curl': 'sometimes' }],
		}])
		const told = shown.mock.calls.filter(([notice]) => notice.body.includes(DROPPED.file)).length
		expect(told).toBe(1)
		// Read again (another page stored them): nothing is left to keep.
		await settings.reloadSetting('appPolicies')
		expect(setCalls(bridge).filter(call => call.key === 'appPolicies')).toHaveLength(1)
		expect(shown.mock.calls.filter(([notice]) => notice.body.includes(DROPPED.file))).toHaveLength(told)
	})

	it('say where a refused value was kept when the default takes its place', async () => {
		installFakeBridge({
			get_client_setting: args => args.key === 'networkSecurity' ? 'strict please' : null,
			set_client_setting: args => ({ revision: 2, ...(args.setAside ? { setAside: DROPPED } : {}) }),
			load_network_settings: () => ({ proxyPort: 2080, allowLan: false }),
		})
		const shown = vi.spyOn(notifier, 'show')
		await useSettingsStore().loadNetwork()
		expect(shown).toHaveBeenCalledWith(expect.objectContaining({ stays: true, body: expect.stringContaining(DROPPED.file) }))
	})
})
