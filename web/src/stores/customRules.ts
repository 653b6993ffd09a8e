import { defineStore } from 'pinia'
import { ref } from 'vue'

import { failureText } from '@/bridge/errors'
import { type CustomRuleSet, isRefreshDue, validateCustomRuleSets } from '@/domain/rules/customRuleSets'
import type { Rule } from '@/domain/rules/ruleSets'
import { SettingRejected } from '@/domain/settings/rules'
import { bridge } from '@/services/bridge'
import { loadClientSetting, saveClientSetting } from '@/services/clientSettings'
import { useCoreStore } from './core'

// The user's rule sets: loaded once from the client setting
// "customRuleSets", imported from a file or URL, refreshed when due, and
// saved through the app layer's commit so that the running configuration
// follows (or nothing changes).

export interface ImportedRules {
	source: string
	size: number
	digest: string
	rules: Rule[]
}

export const REFRESH_CHECK_MS = 300_000

// Rebuilds, checks and applies the configuration with new entries.
export type RuleSetCommit = (entries: CustomRuleSet[]) => Promise<void>

export const useCustomRulesStore = defineStore('customRules', () => {
	const entries = ref<CustomRuleSet[]>([])
	const ready = ref(false)
	const working = ref(false)
	const error = ref('')
	let loading: Promise<void> | null = null
	// Bumped by `stop`: a refresh that started before drops its result.
	let epoch = 0
	let stopped = true
	let commit: RuleSetCommit | null = null
	let timer: ReturnType<typeof setTimeout> | null = null

	function load(): Promise<void> {
		loading ??= (async () => {
			try {
				entries.value = await loadClientSetting('customRuleSets', [], value => {
					try {
						return validateCustomRuleSets(value)
					} catch {
						throw new SettingRejected()
					}
				})
				ready.value = true
			} catch (failure) {
				loading = null
				throw failure
			}
		})()
		return loading
	}

	async function persist(list: CustomRuleSet[]): Promise<void> {
		const valid = validateCustomRuleSets(list)
		await saveClientSetting('customRuleSets', valid)
		entries.value = valid
	}

	// Validates, then rebuilds and applies the configuration with the new
	// list; a refusal leaves the stored list as it was. The app layer hands
	// in the commit (it sits above this store and builds the configuration).
	async function save(list: CustomRuleSet[]): Promise<void> {
		if (!ready.value || commit === null) {
			throw new Error('error.preferencesNotSaved')
		}
		await commit(validateCustomRuleSets(list))
	}

	function handCommit(committer: RuleSetCommit): void {
		commit = committer
	}

	// A rule file from `url`, or from the native file dialog without one;
	// null when the user cancelled the dialog.
	async function importFile(url: string | null, viaProxy = false): Promise<ImportedRules | null> {
		const facade = await bridge()
		const answer = await facade.customRules.import(url, viaProxy)
		if (answer === null) {
			return null
		}
		// The YAML reader is loaded with the first rule file, not with the shell.
		const rules = Array.isArray(answer.rules) ? answer.rules : await (await import('@/domain/rules/ruleFile')).parseRuleFile(answer.text ?? '')
		// The core is the judge of what a rule set may hold.
		await facade.subscription.validate(JSON.stringify({
			outbounds: [{ type: 'direct', tag: 'direct' }],
			route: {
				rule_set: [{ type: 'inline', tag: 'user-import', rules }],
				rules: [{ rule_set: ['user-import'], outbound: 'direct' }],
				final: 'direct',
			},
		}))
		return { source: answer.source, size: answer.size, digest: answer.digest, rules }
	}

	async function refresh(id: string): Promise<void> {
		const entry = entries.value.find(item => item.id === id)
		if (!entry?.remote) {
			return
		}
		const started = epoch
		const before = JSON.stringify(entry)
		const file = await importFile(entry.source, entry.viaProxy)
		const current = entries.value.find(item => item.id === id)
		// The result is stale when the store stopped or the entry changed.
		if (started !== epoch || file === null || current === undefined || JSON.stringify(current) !== before) {
			return
		}
		const updated: CustomRuleSet = {
			...current, source: file.source, size: file.size, digest: file.digest, rules: file.rules, updatedAt: Date.now(),
		}
		const list = entries.value.map(item => item.id === id ? updated : item)
		if (file.digest === current.digest && JSON.stringify(file.rules) === JSON.stringify(current.rules)) {
			await persist(list)
		} else {
			await save(list)
		}
		error.value = ''
	}

	async function refreshDue(): Promise<void> {
		const core = useCoreStore()
		if (working.value || core.busy) {
			return
		}
		working.value = true
		try {
			for (const entry of entries.value.filter(item => isRefreshDue(item, Date.now()))) {
				if (stopped || core.busy) {
					break
				}
				try {
					await refresh(entry.id)
				} catch (failure) {
					error.value = failureText(failure, 'error.requestFailed')
				}
			}
		} finally {
			working.value = false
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

	function start(): void {
		if (!stopped) {
			return
		}
		stopped = false
		schedule()
	}

	function stop(): void {
		stopped = true
		epoch++
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
	}

	return { entries, ready, working, error, load, persist, save, handCommit, importFile, refresh, start, stop }
})
