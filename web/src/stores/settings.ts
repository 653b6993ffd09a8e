import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import {
	defaultNetworkSettings,
	defaultTunSettings,
	localProxyAddress,
	type NetworkSettings,
	parseRouteExclusions,
	type TunSettings,
	validateMtu,
	validatePort,
} from '@/bridge/networkSettings'
import type { AppPolicy, AppPolicyMap } from '@/domain/config/appPolicy'
import type { AppPolicyResult } from '@/bridge/types'
import { isObject } from '@/domain/isObject'
import { failureText } from '@/domain/nativeError'
import {
	acceptAppPolicies,
	unusableAppPolicies,
	acceptNetworkSecurity,
	defaultNetworkSecurity,
	type NetworkSecurity,
	SettingRejected,
} from '@/domain/settings/rules'
import { facilities } from '@/bridge/host'
import { bridge } from '@/services/bridge'
import { type LoadOptions, loadSettingOrDefault, persistSetting } from '@/services/clientSettings'
import { confirmations } from '@/services/confirmations'
import { shownRevision } from '@/services/stateDocuments'
import { useI18nStore } from './i18n'
import { readOnlyState } from './readOnly'
import { announceSetAside } from './setAside'

// Network settings (the local proxy and TUN mode), the per-application
// policies, the protection record and the tray speed switch, with the
// drafts the settings page binds to (its edit buffer, kept while other
// pages show; the only state written from outside). A change that must hold
// the connection's busy mark is the app layer's (`@/app/network`): it calls
// the saves below while it holds the mark.

// A stored record: an object with a number port and a boolean LAN flag; the
// TUN defaults overlaid with its `tun` fields.
export function storedNetwork(value: unknown): NetworkSettings | undefined {
	if (!isObject(value) || typeof value.proxyPort !== 'number' || typeof value.allowLan !== 'boolean') {
		return undefined
	}
	return {
		proxyPort: value.proxyPort,
		allowLan: value.allowLan,
		tun: { ...defaultTunSettings(), ...(isObject(value.tun) ? value.tun as Partial<TunSettings> : {}) },
	}
}

export function sameNetwork(a: NetworkSettings, b: NetworkSettings): boolean {
	return a.proxyPort === b.proxyPort && a.allowLan === b.allowLan
		&& JSON.stringify({ ...defaultTunSettings(), ...a.tun }) === JSON.stringify({ ...defaultTunSettings(), ...b.tun })
}


const TUN_DRAFT_FIELDS = ['stack', 'strictRoute', 'ipv6', 'autoRedirect', 'killSwitch', 'dnsMode', 'dnsRemote', 'dnsDomestic'] as const

// What a stored setting held that this page cannot use is kept beside the
// settings file before the rest is written back, and the page says where.
function keptAside(unusable?: (stored: unknown) => unknown[]): LoadOptions {
	return unusable ? { unusable, onSetAside: announceSetAside } : { onSetAside: announceSetAside }
}

export const useSettingsStore = defineStore('settings', () => {
	const networkSettings = ref<NetworkSettings>(defaultNetworkSettings())
	const networkSecurity = ref<NetworkSecurity>(defaultNetworkSecurity())
	const appPolicies = ref<AppPolicyMap>({})
	const draftProxyPort = ref('2080')
	const draftAllowLan = ref(false)
	const draftTun = ref<TunSettings>(defaultTunSettings())
	const draftTunMtu = ref('1500')
	const draftTunExclude = ref('')
	const networkLoaded = ref(false)
	const networkError = ref('')
	const showTraySpeed = ref(false)
	const proxyDiagnostic = ref('settings.checkingSystemProxy')
	const diagnosticBusy = ref(false)
	const autostartEnabled = ref(false)
	const autostartReady = ref(false)
	const autostartBusy = ref(false)
	const autostartError = ref('')

	const networkDirty = computed(() => {
		const applied = networkSettings.value
		return draftProxyPort.value !== String(applied.proxyPort)
			|| draftAllowLan.value !== applied.allowLan
			|| TUN_DRAFT_FIELDS.some(field => draftTun.value[field] !== applied.tun[field])
			|| draftTunMtu.value.trim() !== String(applied.tun.mtu)
			|| draftTunExclude.value.trim() !== applied.tun.routeExclude.join('\n')
	})
	const localAddress = computed(() => localProxyAddress(networkSettings.value.proxyPort))

	function applyNetworkSettings(settings: NetworkSettings): void {
		const applied = { ...settings, tun: { ...defaultTunSettings(), ...settings.tun } }
		networkSettings.value = applied
		draftProxyPort.value = String(applied.proxyPort)
		draftAllowLan.value = applied.allowLan
		draftTun.value = { ...applied.tun, routeExclude: [...applied.tun.routeExclude] }
		draftTunMtu.value = String(applied.tun.mtu)
		draftTunExclude.value = applied.tun.routeExclude.join('\n')
	}

	// At start-up: the stored network settings (the native side takes them
	// when they differ from what it runs with; a failure is `networkError`),
	// the protection record and the application policies. Rejects when the
	// last two cannot be read.
	async function loadNetwork(): Promise<void> {
		const facade = await bridge()
		try {
			const native = await facade.network.loadSettings()
			const stored = await loadSettingOrDefault('networkSettings', native, value => {
				const read = storedNetwork(value)
				if (!read) {
					throw new SettingRejected()
				}
				return read
			}, keptAside())
			if (!sameNetwork(stored, native)) {
				applyNetworkSettings(await facade.network.saveSettings(stored))
			} else {
				applyNetworkSettings(stored)
			}
			networkLoaded.value = true
		} catch (error) {
			networkError.value = failureText(error, 'error.requestFailed')
		}
		networkSecurity.value = await loadSettingOrDefault('networkSecurity', defaultNetworkSecurity(), acceptNetworkSecurity, keptAside())
		appPolicies.value = await loadSettingOrDefault('appPolicies', {}, acceptAppPolicies, keptAside(unusableAppPolicies))
	}

	function setShowTraySpeed(flag: boolean): void {
		showTraySpeed.value = flag
	}

	async function refreshProxyDiagnostics(): Promise<void> {
		if (diagnosticBusy.value) {
			return
		}
		diagnosticBusy.value = true
		try {
			proxyDiagnostic.value = await (await bridge()).network.proxyDiagnostics()
		} catch (error) {
			proxyDiagnostic.value = failureText(error, 'error.requestFailed')
		} finally {
			diagnosticBusy.value = false
		}
	}

	// The settings as another page saved them: the form shows them too.
	async function reloadNetwork(): Promise<void> {
		applyNetworkSettings(await (await bridge()).network.loadSettings())
		networkLoaded.value = true
		networkError.value = ''
	}

	// The protection record or the policies as another page stored them.
	async function reloadSetting(key: string): Promise<void> {
		if (key === 'networkSecurity') {
			networkSecurity.value = await loadSettingOrDefault('networkSecurity', defaultNetworkSecurity(), acceptNetworkSecurity, keptAside())
		} else if (key === 'appPolicies') {
			appPolicies.value = await loadSettingOrDefault('appPolicies', {}, acceptAppPolicies, keptAside(unusableAppPolicies))
		}
	}

	async function store(settings: NetworkSettings): Promise<void> {
		const saved = await (await bridge()).network.saveSettings(settings, shownRevision('network'))
		applyNetworkSettings(saved)
		await persistSetting('networkSettings', saved)
	}

	// The drafts, checked, stored once the user agreed to what they change.
	// Answers whether they were stored; a failure is `networkError`.
	async function saveNetworkDrafts(): Promise<boolean> {
		networkError.value = ''
		try {
			const applied = networkSettings.value
			const next: NetworkSettings = {
				proxyPort: validatePort(draftProxyPort.value),
				allowLan: draftAllowLan.value,
				tun: {
					...draftTun.value,
					mtu: validateMtu(draftTunMtu.value),
					routeExclude: parseRouteExclusions(draftTunExclude.value),
				},
			}
			const details: string[] = [`${useI18nStore().t('settings.proxyPort')}: ${next.proxyPort}`]
			if (next.allowLan && !applied.allowLan) {
				details.push('confirmation.lanWarning')
			}
			if (!next.tun.killSwitch && applied.tun.killSwitch) {
				details.push('confirmation.guardWarning')
			}
			if (!next.tun.strictRoute || next.tun.routeExclude.some(range => !applied.tun.routeExclude.includes(range))) {
				details.push('confirmation.routeWarning')
			}
			const accepted = await confirmations.request({
				title: 'confirmation.networkTitle',
				body: 'confirmation.networkBody',
				confirmLabel: 'settings.saveNetworkSettings',
				details,
			})
			if (accepted) {
				await store(next)
			}
			return accepted
		} catch (error) {
			networkError.value = failureText(error, 'error.requestFailed')
			return false
		}
	}

	// "inherit" removes the application's policy; the native side stores the
	// map and applies it to a running core.
	async function storeAppPolicy(key: string, policy: AppPolicy | 'inherit'): Promise<AppPolicyResult> {
		const result = await (await bridge()).network.setApplicationPolicy(key, policy)
		appPolicies.value = result.policies
		return result
	}

	// The TUN protection (the kill switch among it) of the applied settings
	// changed by `patch`, stored once the user agreed. Answers whether it was
	// stored; a failure is `networkError`.
	async function storeTunProtection(patch: Partial<TunSettings>): Promise<boolean> {
		networkError.value = ''
		try {
			const turnsGuardOff = patch.killSwitch === false && networkSettings.value.tun.killSwitch
			const accepted = await confirmations.request({
				title: 'confirmation.networkTitle',
				body: 'confirmation.networkBody',
				confirmLabel: 'settings.saveNetworkSettings',
				details: turnsGuardOff ? ['confirmation.guardWarning'] : [],
			})
			if (accepted) {
				await store({ ...networkSettings.value, tun: { ...networkSettings.value.tun, ...patch } })
			}
			return accepted
		} catch (error) {
			networkError.value = failureText(error, 'error.requestFailed')
			return false
		}
	}

	async function setNetworkSecurity(patch: Partial<NetworkSecurity>): Promise<void> {
		const next = { ...networkSecurity.value, ...patch }
		await persistSetting('networkSecurity', next)
		networkSecurity.value = next
	}

	// Start at login: its state read once at start-up.
	async function loadAutostart(): Promise<void> {
		if (!facilities.desktop) {
			autostartError.value = 'settings.autostartDesktopOnly'
			return
		}
		try {
			autostartEnabled.value = await (await bridge()).desktop.autostartEnabled()
			autostartReady.value = true
		} catch (error) {
			autostartError.value = failureText(error, 'error.requestFailed')
		}
	}

	async function toggleAutostart(): Promise<void> {
		if (!autostartReady.value || autostartBusy.value) {
			return
		}
		autostartBusy.value = true
		autostartError.value = ''
		try {
			const enabled = autostartEnabled.value
			const accepted = await confirmations.request({
				title: 'confirmation.startupTitle',
				body: enabled ? 'confirmation.startupDisable' : 'confirmation.startupEnable',
			})
			if (!accepted) {
				return
			}
			const desktop = (await bridge()).desktop
			await (enabled ? desktop.disableAutostart() : desktop.enableAutostart())
			autostartEnabled.value = await desktop.autostartEnabled()
		} catch (error) {
			autostartError.value = failureText(error, 'error.requestFailed')
		} finally {
			autostartBusy.value = false
		}
	}


	return Object.assign(readOnlyState({
		autostartEnabled, autostartReady, autostartBusy, autostartError, networkSettings, networkSecurity, appPolicies,
		networkLoaded, networkError, showTraySpeed, proxyDiagnostic, diagnosticBusy,
	}), {
		draftProxyPort, draftAllowLan, draftTun, draftTunMtu, draftTunExclude,
		networkDirty, localProxyAddress: localAddress, loadAutostart, toggleAutostart, loadNetwork, reloadNetwork, reloadSetting, setShowTraySpeed,
		applyNetworkSettings, refreshProxyDiagnostics, saveNetworkDrafts, setNetworkSecurity, storeAppPolicy, storeTunProtection,
	})
}, {
	persist: {
		pick: ['showTraySpeed'],
		setting: 'traySpeed',
		restore: saved => typeof saved.showTraySpeed === 'boolean' ? { showTraySpeed: saved.showTraySpeed } : {},
	},
})
