import { onMounted, ref } from 'vue'

import { facilities } from '@/bridge/host'
import { bridge } from '@/services/bridge'

// The folder the desktop writes the application log to: read when the
// component comes on screen ('' without a desktop or when it cannot be
// read), and opened in the file manager. Call in a component's setup.
export function useLogDirectory() {
	const logDirectory = ref('')

	onMounted(async () => {
		if (!facilities.desktop) {
			return
		}
		try {
			logDirectory.value = await (await bridge()).desktop.logDirectory()
		} catch {
			logDirectory.value = ''
		}
	})

	async function openLogFolder(): Promise<void> {
		await (await bridge()).desktop.openLogDirectory().catch(() => undefined)
	}

	return { logDirectory, openLogFolder }
}
