import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'

import {
	type CustomRuleSet, restoreCustomRuleSets, type RestoredRuleSets, ruleFileRefusal, validateCustomRuleSets,
} from '@/domain/rules/customRuleSets'
import type { Rule } from '@/domain/rules/ruleSets'
import { SettingRejected } from '@/domain/settings/rules'
import { bridge } from '@/services/bridge'
import { loadClientSetting, replaceSettingWithoutUnusable, saveClientSetting } from '@/services/clientSettings'
import { shownRevision } from '@/services/stateDocuments'
import { readOnlyState } from './readOnly'
import { announceSetAside } from './setAside'

// The user's rule sets: loaded from the client setting "customRuleSets"
// (again whenever another page changed them) and imported from a file or
// URL. Saving a changed list and the refresh of due entries are the app
// layer's (`@/app/ruleSets`), as the running configuration follows them; a
// save names the revision of the list this page shows.

export interface ImportedRules {
	source: string
	size: number
	digest: string
	rules: Rule[]
}

export const useCustomRulesStore = defineStore('customRules', () => {
	// Replaced whole, never changed in place, and not made deeply reactive:
	// a rule set of a published list holds a hundred thousand names, which
	// every configuration build would otherwise read through a proxy each.
	const entries = shallowRef<CustomRuleSet[]>([])
	const ready = ref(false)
	const working = ref(false)
	const error = ref('')
	let loading: Promise<void> | null = null

	// Entries that cannot be used leave the list only once they are kept
	// beside the settings file; the user is told how many and where.
	async function readStored(): Promise<CustomRuleSet[]> {
		const restored = await loadClientSetting<RestoredRuleSets>('customRuleSets', { entries: [], unusable: [] }, value => {
			try {
				return restoreCustomRuleSets(value)
			} catch {
				throw new SettingRejected()
			}
		})
		if (restored.unusable.length > 0) {
			announceSetAside(await replaceSettingWithoutUnusable('customRuleSets', restored.entries, restored.unusable))
		}
		return restored.entries
	}

	function load(): Promise<void> {
		loading ??= (async () => {
			try {
				entries.value = await readStored()
				ready.value = true
			} catch (failure) {
				loading = null
				throw failure
			}
		})()
		return loading
	}

	// The list as another page stored it.
	async function reload(): Promise<void> {
		entries.value = await readStored()
		ready.value = true
	}

	async function persist(list: CustomRuleSet[]): Promise<void> {
		const valid = validateCustomRuleSets(list)
		await saveClientSetting('customRuleSets', valid, undefined, shownRevision('ruleSets'))
		entries.value = valid
	}

	// A rule file from `url`, or from the native file dialog without one;
	// null when the user cancelled the dialog.
	async function importFile(url: string | null, viaProxy = false): Promise<ImportedRules | null> {
		const facade = await bridge()
		// A file past its limit is refused by its size before it is read,
		// named with it.
		const answer = await facade.customRules.import(url, viaProxy).catch((failure: unknown) => {
			throw ruleFileRefusal(failure)
		})
		if (answer === null) {
			return null
		}
		// The file is read off the page's main thread (a list of 1.5 MiB
		// keeps the parser busy for seconds); the reader is loaded with the
		// first rule file, not with the shell.
		const rules = Array.isArray(answer.rules)
			? answer.rules
			: await (await import('@/services/yamlWorker')).parseRuleFileAside(answer.text ?? '')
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

	// What the refresh of due entries reports: one run at a time, and the
	// last failure.
	function setWorking(flag: boolean): void {
		working.value = flag
	}

	function setError(text: string): void {
		error.value = text
	}

	return Object.assign(readOnlyState({ entries, ready, working, error }), { load, reload, persist, importFile, setWorking, setError })
})
