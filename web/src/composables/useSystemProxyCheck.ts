import { onMounted, watch } from 'vue'

import { useConnectionStateStore } from '@/stores/connectionState'
import { useSettingsStore } from '@/stores/settings'

// The phases in which the desktop's proxy values stand still: a check made
// during a connect or a disconnect reads a value about to change.
const SETTLED = new Set(['IDLE', 'CONNECTED', 'FAILED'])

// Keeps a shown system-proxy line true to the desktop: it is read when the
// component comes on screen and again each time the connection settles in
// another phase or mode, whichever page, tray action or recovery moved it.
// A check asked for while one runs follows it, so the last one read after
// the last change.
export function useSystemProxyCheck(): void {
	const connection = useConnectionStateStore()
	const settings = useSettingsStore()
	let again = false

	function check(): void {
		if (settings.diagnosticBusy) {
			again = true
			return
		}
		void settings.refreshProxyDiagnostics()
	}

	onMounted(check)
	watch(() => SETTLED.has(connection.phase) ? `${connection.phase}:${connection.connectionMode}` : '', (settled, before) => {
		if (settled !== '' && settled !== before) {
			check()
		}
	})
	watch(() => settings.diagnosticBusy, busy => {
		if (!busy && again) {
			again = false
			check()
		}
	})
}
