import { computed, onBeforeUnmount, onMounted, ref } from 'vue'

import { facilities } from '@/bridge/host'
import type { LanAddress } from '@/bridge/types'
import { bridge } from '@/services/bridge'

// This computer's LAN addresses as the desktop lists them: read when the
// component comes on screen, again when the window gains the focus or the
// network comes back, and on `reload`; `copy` puts a text on the
// clipboard. `status` says what the list or the last copy came to. Call in
// a component's setup.
export function useLanAddresses() {
	const addresses = ref<LanAddress[]>([])
	const loading = ref(false)
	const loadStatus = ref('')
	const copyStatus = ref('')
	let mounted = true

	const status = computed(() => loading.value ? 'settings.lanLoading' : loadStatus.value || copyStatus.value)

	async function load(): Promise<void> {
		if (loading.value) {
			return
		}
		copyStatus.value = ''
		if (!facilities.desktop) {
			addresses.value = []
			loadStatus.value = 'settings.lanDesktopOnly'
			return
		}
		loading.value = true
		try {
			const answer = await (await bridge()).desktop.lanAddresses()
			if (!mounted) {
				return
			}
			addresses.value = answer
			loadStatus.value = answer.length === 0 ? 'settings.lanMissing' : ''
		} catch {
			if (mounted) {
				addresses.value = []
				loadStatus.value = 'settings.lanFailed'
			}
		} finally {
			loading.value = false
		}
	}

	async function copy(text: string): Promise<void> {
		try {
			await navigator.clipboard.writeText(text)
			copyStatus.value = 'settings.lanCopied'
		} catch {
			copyStatus.value = 'error.copyFailed'
		}
	}

	const reload = () => void load()
	onMounted(() => {
		void load()
		window.addEventListener('focus', reload)
		window.addEventListener('online', reload)
	})
	onBeforeUnmount(() => {
		mounted = false
		window.removeEventListener('focus', reload)
		window.removeEventListener('online', reload)
	})

	return { addresses, loading, status, reload, copy }
}
