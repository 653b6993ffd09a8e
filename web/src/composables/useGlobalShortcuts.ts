import { computed, onBeforeUnmount, onMounted, ref, watch } from 'vue'

import { facilities } from '@/bridge/host'
import type { ShortcutStatus } from '@/bridge/types'
import { failureText } from '@/domain/nativeError'
import { defaultShortcutConfig, type ShortcutAction, type ShortcutConfig } from '@/domain/settings/settingsPage'
import { bridge } from '@/services/bridge'

// The global shortcuts as the desktop keeps them: read when the component
// comes on screen, edited in `config` and saved together. While `recording`
// names the action whose keys are being pressed, the desktop holds its
// shortcuts off; a recording still on when the component goes ends with
// it. Call in a component's setup.
export function useGlobalShortcuts() {
	const config = ref<ShortcutConfig>(defaultShortcutConfig())
	const snapshot = ref(JSON.stringify(config.value))
	const loaded = ref(false)
	const saving = ref(false)
	const error = ref('')
	const status = ref('')
	const recording = ref<ShortcutAction | null>(null)
	const sessionOffers = ref(true)
	let mounted = true

	const dirty = computed(() => JSON.stringify(config.value) !== snapshot.value)
	const locked = computed(() => !loaded.value || saving.value)

	function apply(answer: ShortcutStatus): void {
		config.value = { ...answer.config }
		snapshot.value = JSON.stringify(config.value)
		error.value = answer.error ?? ''
		sessionOffers.value = answer.sessionOffers !== false
		status.value = answer.registered
			? 'shortcuts.shortcutsAreActive'
			: answer.config.enabled ? 'shortcuts.shortcutsAreNotActive' : 'shortcuts.shortcutsAreDisabled'
	}

	onMounted(async () => {
		if (!facilities.desktop) {
			error.value = 'shortcuts.globalShortcutsAreAvailableIn'
			return
		}
		try {
			const answer = await (await bridge()).desktop.loadShortcuts()
			if (mounted) {
				apply(answer)
				loaded.value = true
			}
		} catch (failure) {
			if (mounted) {
				error.value = failureText(failure, 'error.requestFailed')
			}
		}
	})

	watch(() => recording.value !== null, async active => {
		if (!loaded.value) {
			return
		}
		try {
			await (await bridge()).desktop.setShortcutRecording(active)
		} catch (failure) {
			error.value = failureText(failure, 'error.requestFailed')
		}
	})

	onBeforeUnmount(() => {
		mounted = false
		if (loaded.value && recording.value !== null) {
			void bridge().then(facade => facade.desktop.setShortcutRecording(false)).catch(() => undefined)
		}
	})

	async function save(): Promise<void> {
		if (!loaded.value || saving.value || !dirty.value) {
			return
		}
		saving.value = true
		try {
			const answer = await (await bridge()).desktop.saveShortcuts({ ...config.value })
			if (mounted) {
				apply(answer)
			}
		} catch (failure) {
			if (mounted) {
				error.value = failureText(failure, 'error.requestFailed')
			}
		} finally {
			saving.value = false
		}
	}

	return { config, saving, error, status, recording, sessionOffers, dirty, locked, save }
}
