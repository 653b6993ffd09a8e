import { failureText } from '@/domain/nativeError'
import { type CustomRuleSet, isRefreshDue, validateCustomRuleSets } from '@/domain/rules/customRuleSets'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useCustomRulesStore } from '@/stores/customRules'
import { commitCustomRuleSets } from './switching'

// Saving the user's rule sets and refreshing the remote ones: a changed
// list goes through the configuration's check and the running connection
// follows it (or nothing changes).

export const REFRESH_CHECK_MS = 300_000

// Bumped when the refresh loop stops: a refresh that started before drops
// its result.
let epoch = 0

// Validates, then rebuilds and applies the configuration with the new
// list; a refusal leaves the stored list as it was.
export async function saveCustomRuleSets(list: CustomRuleSet[]): Promise<void> {
	if (!useCustomRulesStore().ready) {
		throw new Error('error.preferencesNotSaved')
	}
	await commitCustomRuleSets(validateCustomRuleSets(list))
}

// Downloads a remote entry again; an unchanged file only updates its time.
export async function refreshCustomRuleSet(id: string): Promise<void> {
	const store = useCustomRulesStore()
	const entry = store.entries.find(item => item.id === id)
	if (!entry?.remote) {
		return
	}
	const started = epoch
	const before = JSON.stringify(entry)
	const file = await store.importFile(entry.source, entry.viaProxy)
	const current = store.entries.find(item => item.id === id)
	// The result is stale when the loop stopped or the entry changed.
	if (started !== epoch || file === null || current === undefined || JSON.stringify(current) !== before) {
		return
	}
	const updated: CustomRuleSet = {
		...current, source: file.source, size: file.size, digest: file.digest, rules: file.rules, updatedAt: Date.now(),
	}
	const list = store.entries.map(item => item.id === id ? updated : item)
	if (file.digest === current.digest && JSON.stringify(file.rules) === JSON.stringify(current.rules)) {
		await store.persist(list)
	} else {
		await saveCustomRuleSets(list)
	}
	store.setError('')
}

// The refresh of due entries every few minutes, until the answered stop.
export function startRuleSetRefresh(): { stop(): void } {
	const store = useCustomRulesStore()
	const connection = useConnectionStateStore()
	let stopped = false
	let timer: ReturnType<typeof setTimeout> | null = null

	async function refreshDue(): Promise<void> {
		if (store.working || connection.busy) {
			return
		}
		store.setWorking(true)
		try {
			for (const entry of store.entries.filter(item => isRefreshDue(item, Date.now()))) {
				if (stopped || connection.busy) {
					break
				}
				try {
					await refreshCustomRuleSet(entry.id)
				} catch (failure) {
					store.setError(failureText(failure, 'error.requestFailed'))
				}
			}
		} finally {
			store.setWorking(false)
		}
	}

	function schedule(): void {
		timer = setTimeout(() => {
			timer = null
			void refreshDue().finally(() => {
				if (!stopped) {
					schedule()
				}
			})
		}, REFRESH_CHECK_MS)
	}

	schedule()
	return {
		stop() {
			stopped = true
			epoch++
			if (timer !== null) {
				clearTimeout(timer)
				timer = null
			}
		},
	}
}
