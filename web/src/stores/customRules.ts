import { defineStore } from 'pinia'
import { ref } from 'vue'

import { type CustomRuleSet, validateCustomRuleSets } from '@/domain/rules/customRuleSets'
import { SettingRejected } from '@/domain/settings/rules'
import { loadClientSetting, saveClientSetting } from '@/services/clientSettings'

// The user's rule sets as the configuration builder needs them: loaded once
// from the client setting "customRuleSets". Import, refresh and editing
// come with the Rules page.

export const useCustomRulesStore = defineStore('customRules', () => {
	const entries = ref<CustomRuleSet[]>([])
	const ready = ref(false)
	const working = ref(false)
	const error = ref('')
	let loading: Promise<void> | null = null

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

	return { entries, ready, working, error, load, persist }
})
