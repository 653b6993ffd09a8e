import { onBeforeUnmount, onMounted, ref } from 'vue'

import { inBrowserPage } from '@/bridge/host'
import { failureText } from '@/domain/nativeError'
import { bridge } from '@/services/bridge'
import { notifier } from '@/services/notifier'
import { useI18nStore } from '@/stores/i18n'

// The folder received LAN files go to, as the LAN service keeps it: read
// when the component comes on screen, chosen again in the desktop's folder
// picker (`choose`), each outcome told in a notice while the component is
// on screen. Call in a component's setup.
export function useLanSaveDirectory() {
	const i18n = useI18nStore()
	const directory = ref('')
	const loading = ref(true)
	const picking = ref(false)
	let mounted = true

	function showFailure(error: unknown): void {
		void notifier.show({ kind: 'error', body: i18n.tx(failureText(error, 'native.lanSaveDirectoryFailed')) })
	}

	onMounted(async () => {
		try {
			const settings = await (await bridge()).lan.getSettings()
			if (mounted) {
				directory.value = settings.defaultSaveDir
			}
		} catch (error) {
			if (mounted) {
				showFailure(error)
			}
		} finally {
			loading.value = false
		}
	})
	onBeforeUnmount(() => {
		mounted = false
	})

	async function choose(): Promise<void> {
		// The picker would open on the desktop of the machine the client runs
		// on, where the person at this browser may not be.
		if (inBrowserPage) {
			showFailure(new Error('native.dialogUnavailable'))
			return
		}
		picking.value = true
		try {
			const chosen = await (await bridge()).lan.pickSaveDirectory()
			if (mounted && chosen) {
				directory.value = chosen
				void notifier.show({ kind: 'success', body: i18n.t('settings.lanDirectorySaved') })
			}
		} catch (error) {
			if (mounted) {
				showFailure(error)
			}
		} finally {
			picking.value = false
		}
	}

	return { directory, loading, picking, choose }
}
