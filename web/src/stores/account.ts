import { defineStore } from 'pinia'
import { ref } from 'vue'

// There is no sign-in; the two texts only take part in the profile key of
// a provider-panel profile (filled by the preferences migration), and
// `localMode` marks that a subscription has been activated this run.

export const useAccountStore = defineStore('account', () => {
	const baseUrl = ref('')
	const email = ref('')
	const localMode = ref(false)
	return { baseUrl, email, localMode }
}, {
	persist: {
		pick: ['baseUrl', 'email'],
		restore: saved => Object.fromEntries(Object.entries(saved).filter(([, value]) => typeof value === 'string')),
	},
})
