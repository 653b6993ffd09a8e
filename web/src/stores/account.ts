import { defineStore } from 'pinia'
import { ref } from 'vue'

import { readOnlyState } from './readOnly'

// There is no sign-in; the two texts only take part in the profile key of
// a provider-panel profile (filled by the preferences migration), and
// `localMode` marks that a subscription has been activated this run.

export const useAccountStore = defineStore('account', () => {
	const baseUrl = ref('')
	const email = ref('')
	const localMode = ref(false)

	// The two texts of a version-1 preferences record.
	function assignIdentity(server: string, address: string): void {
		baseUrl.value = server
		email.value = address
	}

	function markLocalMode(): void {
		localMode.value = true
	}

	return Object.assign(readOnlyState({ baseUrl, email, localMode }), { assignIdentity, markLocalMode })
}, {
	persist: {
		pick: ['baseUrl', 'email'],
		setting: 'account',
		restore: saved => Object.fromEntries(Object.entries(saved).filter(([, value]) => typeof value === 'string')),
	},
})
