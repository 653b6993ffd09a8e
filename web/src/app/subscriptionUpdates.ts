import { watch } from 'vue'

import { facilities } from '@/bridge/host'
import { keyWithValues, literal } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { autoUpdateDue } from '@/domain/subscription/record'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useLogsStore } from '@/stores/logs'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { convertKeeping, convertSource, nowIso, withSource } from './subscriptionConvert'
import { fetchSource } from './subscriptionFetch'
import { activateExternal, listWith, storeList } from './subscriptionStore'

const AUTO_UPDATE_MIN_DELAY_MS = 60_000
// A provider may ask for a very short interval; downloading and converting
// more often than this gains nothing and loads the provider.
const PROVIDER_REFRESH_FLOOR_MS = 5 * 60_000

// Automatic updates: one timer for the earliest due record, at least a
// minute ahead, one run at a time; and the provider refresh of the active
// profile: one timer, re-armed when the active record changes and after
// every run. They run from `startSubscriptionUpdates` (inside the
// caller's effect scope, which ends the watchers) until the answered stop.
export function startSubscriptionUpdates(): { schedule(): void, stop(): void } {
	const subscriptions = useSubscriptionsStore()
	let stopped = false
	let autoTimer: ReturnType<typeof setTimeout> | null = null
	let providerTimer: ReturnType<typeof setTimeout> | null = null
	// The provider interval of the last source read: the timer is armed
	// again after every refresh and every change of the record, and a source
	// of a few megabytes takes a while to read.
	const sourceInterval = { source: '', value: Promise.resolve(0) }
	let autoRunning = false

	function scheduleAutoUpdates(): void {
		if (autoTimer !== null) {
			clearTimeout(autoTimer)
			autoTimer = null
		}
		if (stopped || !facilities.core) {
			return
		}
		const due = subscriptions.externalProfiles.map(autoUpdateDue).filter((at): at is number => at !== undefined)
		if (due.length === 0) {
			return
		}
		const delay = Math.max(AUTO_UPDATE_MIN_DELAY_MS, Math.min(...due) - Date.now())
		autoTimer = setTimeout(() => void runAutoUpdates(), delay)
	}

	async function runAutoUpdates(): Promise<void> {
		if (autoRunning) {
			return
		}
		autoRunning = true
		const connection = useConnectionStateStore()
		const logs = useLogsStore()
		try {
			const now = Date.now()
			for (const record of subscriptions.externalProfiles.filter(item => (autoUpdateDue(item) ?? Infinity) <= now)) {
				try {
					const source = await fetchSource(record.url)
					const converted = await convertKeeping(source.raw, false)
					const raw = converted.raw
					if (stopped) {
						return
					}
					const current = subscriptions.externalProfiles.find(item => item.id === record.id)
					if (!current || current.updatedAt !== record.updatedAt) {
						continue
					}
					// A publisher that no longer reports its usage leaves the last one shown.
					const updated = withSource(current, { ...source, usage: source.usage ?? current.usage }, converted)
					const list = listWith(updated)
					const activeChanged = raw !== current.raw && subscriptions.profileKind === 'external' && record.id === subscriptions.activeExternalId
					if (activeChanged) {
						if (!connection.claimBusy()) {
							continue
						}
						try {
							await storeList(list)
							await activateExternal(updated, true)
						} finally {
							connection.releaseBusy()
						}
					} else {
						await storeList(list)
					}
					logs.addActivity(keyWithValues('log.subscriptionAutoUpdated', { name: literal(record.name) }))
				} catch (error) {
					logs.addActivity(keyWithValues('log.subscriptionAutoUpdateFailed', {
						name: literal(record.name), error: failureText(error, 'error.requestFailed'),
					}))
				}
			}
		} finally {
			autoRunning = false
			scheduleAutoUpdates()
		}
	}

	async function armProviderRefresh(): Promise<void> {
		if (providerTimer !== null) {
			clearTimeout(providerTimer)
			providerTimer = null
		}
		const record = subscriptions.currentExternal
		if (stopped || !facilities.core || !record || record.providerAutoUpdate === false || !record.sourceRaw) {
			return
		}
		const source = record.sourceRaw
		if (source !== sourceInterval.source) {
			sourceInterval.source = source
			sourceInterval.value = import('@/services/yamlWorker')
				.then(({ refreshIntervalAside }) => refreshIntervalAside(source))
				.catch(() => 0)
		}
		const delay = await sourceInterval.value
		if (delay === 0 || stopped || subscriptions.currentExternal?.id !== record.id) {
			return
		}
		if (providerTimer !== null) {
			clearTimeout(providerTimer)
		}
		providerTimer = setTimeout(() => void refreshProviders(), Math.max(PROVIDER_REFRESH_FLOOR_MS, delay))
	}

	async function refreshProviders(): Promise<void> {
		const connection = useConnectionStateStore()
		const record = subscriptions.currentExternal
		try {
			if (!record || !record.sourceRaw || record.providerAutoUpdate === false || connection.busy || subscriptions.profileKind !== 'external') {
				return
			}
			const raw = await convertSource(record.sourceRaw, false)
			if (stopped || subscriptions.currentExternal?.id !== record.id || raw === record.raw || !connection.claimBusy()) {
				return
			}
			try {
				const updated = { ...record, raw, updatedAt: nowIso() }
				await storeList(listWith(updated))
				await activateExternal(updated, true)
			} finally {
				connection.releaseBusy()
			}
		} catch (error) {
			useLogsStore().addActivity(failureText(error, 'error.requestFailed'))
		} finally {
			void armProviderRefresh()
		}
	}

	watch(() => subscriptions.externalProfiles, scheduleAutoUpdates)
	watch(() => subscriptions.currentExternal?.id + ':' + subscriptions.currentExternal?.updatedAt, () => void armProviderRefresh())

	return {
		schedule: scheduleAutoUpdates,
		stop() {
			stopped = true
			for (const timer of [autoTimer, providerTimer]) {
				if (timer !== null) {
					clearTimeout(timer)
				}
			}
			autoTimer = null
			providerTimer = null
		},
	}
}
