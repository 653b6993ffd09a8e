import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { saveNetworkSettings, setAppPolicy } from '@/app/network'
import { memorySettings } from '@/bridge/memorySettings'
import { defaultNetworkSettings } from '@/bridge/networkSettings'
import { setSettingsUsable } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { storedNetwork, useSettingsStore } from './settings'
import { installFakeBridge } from './testing/fakeBridge'

async function nextConfirmation() {
	for (let i = 0; i < 50 && !confirmations.current.value; i++) {
		await new Promise(resolve => setTimeout(resolve, 0))
	}
	return confirmations.current.value
}

describe('network settings', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
		setSettingsUsable(true)
	})

	it('refuses port 80 before asking anything', async () => {
		const bridge = installFakeBridge()
		const settings = useSettingsStore()
		settings.applyNetworkSettings(defaultNetworkSettings())
		settings.$patch({ networkLoaded: true })
		settings.draftProxyPort = '80'
		await saveNetworkSettings()
		expect(settings.networkError).toBe('settings.portInvalid')
		expect(confirmations.current.value).toBeNull()
		expect(bridge.calls).toEqual([])
	})

	it('lists the LAN and kill-switch warnings after the port line, then saves and mirrors', async () => {
		const bridge = installFakeBridge({ save_network_settings: args => args.settings })
		const settings = useSettingsStore()
		const applied = defaultNetworkSettings()
		applied.tun.killSwitch = true
		settings.applyNetworkSettings(applied)
		settings.$patch({ networkLoaded: true })
		settings.draftProxyPort = ' 7890 '
		settings.draftAllowLan = true
		settings.draftTun.killSwitch = false
		const saving = saveNetworkSettings()
		const question = await nextConfirmation()
		expect(question?.details).toEqual(['Proxy port: 7890', 'confirmation.lanWarning', 'confirmation.guardWarning'])
		confirmations.settle(question!.id, true)
		await saving
		expect(bridge.calls[0].args.settings).toMatchObject({ proxyPort: 7890, allowLan: true })
		expect(settings.networkSettings.proxyPort).toBe(7890)
		expect((memorySettings.get('networkSettings') as { proxyPort: number }).proxyPort).toBe(7890)
		expect(settings.networkDirty).toBe(false)
	})

	it('reads a stored record without tun with the TUN defaults', () => {
		expect(storedNetwork({ proxyPort: 1, allowLan: false })?.tun).toEqual(defaultNetworkSettings().tun)
		expect(storedNetwork({ proxyPort: '1', allowLan: false })).toBeUndefined()
	})
})

describe('application policies', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('takes the native answer as the new map', async () => {
		const bridge = installFakeBridge({ set_application_policy: () => ({ policies: { 'chrome.exe': 'proxy' }, applied: true, closed: 2 }) })
		const settings = useSettingsStore()
		const result = await setAppPolicy('chrome.exe', 'proxy')
		expect(bridge.calls[0].args).toEqual({ app: 'chrome.exe', policy: 'proxy' })
		expect(result.closed).toBe(2)
		expect(settings.appPolicies).toEqual({ 'chrome.exe': 'proxy' })
	})

	it('refuses without a key', async () => {
		installFakeBridge()
		await expect(setAppPolicy('', 'proxy')).rejects.toThrow('native.connectionBusy')
	})
})
