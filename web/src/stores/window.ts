import { defineStore } from 'pinia'
import { ref } from 'vue'

import { currentWindow, facilities } from '@/bridge/host'
import { DEFAULT_WINDOW, MIN_WINDOW, normalizeWindowRecord, type WindowRecord } from '@/domain/settings/rules'
import { loadClientSetting, saveClientSetting } from '@/services/clientSettings'
import { readOnlyState } from './readOnly'

// Main-window sizing and reveal. The native side creates the window hidden
// and undecorated; the front end shows it once, already at its remembered
// size and with the shell drawn, and remembers each settled resize.

export const RESIZE_DEBOUNCE_MS = 400
const SHELL_FRAME_WAIT_MS = 100
const LEGACY_KEY = 'velmora.window.main'

export const useWindowStore = defineStore('window', () => {
	const savedMainWindow = ref<WindowRecord>({ ...DEFAULT_WINDOW })
	let ready = false
	let applied = false
	let revealedOnce = false
	let chain: Promise<void> = Promise.resolve()
	let resizeTimer: ReturnType<typeof setTimeout> | null = null
	const onResize = () => {
		if (resizeTimer !== null) {
			clearTimeout(resizeTimer)
		}
		resizeTimer = setTimeout(() => void saveSize(), RESIZE_DEBOUNCE_MS)
	}
	const onContextMenu = (event: Event) => preventContextMenu(event)

	async function loadRemembered(): Promise<void> {
		const record = await loadClientSetting('mainWindow', { ...DEFAULT_WINDOW }, normalizeWindowRecord, {
			key: LEGACY_KEY,
			parse: text => {
				try {
					return normalizeWindowRecord(JSON.parse(text))
				} catch {
					return undefined
				}
			},
		})
		savedMainWindow.value = record
		await saveClientSetting('mainWindow', record, LEGACY_KEY)
	}

	async function applySizing(center: boolean): Promise<void> {
		const appWindow = currentWindow()
		if (await appWindow.isMaximized()) {
			await appWindow.unmaximize()
		}
		await appWindow.setResizable(true)
		await appWindow.setSize(savedMainWindow.value.width, savedMainWindow.value.height)
		await appWindow.setMinSize(MIN_WINDOW.width, MIN_WINDOW.height)
		if (center) {
			await appWindow.center()
		}
	}

	// Runs strictly one after another; a failure makes the next call apply
	// the sizing again.
	function syncWindowMode(): Promise<void> {
		if (!facilities.desktop) {
			return Promise.resolve()
		}
		chain = chain.then(async () => {
			if (!ready) {
				return
			}
			try {
				if (!applied) {
					await applySizing(revealedOnce)
					applied = true
				}
				revealedOnce = true
				await currentWindow().show()
			} catch {
				applied = false
			}
		})
		return chain
	}

	// Shown once the shell has been laid out at its remembered size, before
	// the rest of the start-up sequence has its answers: the pages fill in
	// while the window is on screen. A hidden view may get no animation
	// frames, so a short timer stands in for them.
	function revealAfterBoot(): Promise<void> {
		ready = true
		if (!facilities.desktop) {
			return syncWindowMode()
		}
		return new Promise<void>(resolve => {
			const timer = setTimeout(resolve, SHELL_FRAME_WAIT_MS)
			requestAnimationFrame(() => requestAnimationFrame(() => {
				clearTimeout(timer)
				resolve()
			}))
		}).then(syncWindowMode)
	}

	async function revealMain(): Promise<void> {
		if (!facilities.desktop) {
			return
		}
		const appWindow = currentWindow()
		await appWindow.show()
		await appWindow.unminimize()
		await appWindow.setFocus()
	}

	async function saveSize(): Promise<void> {
		resizeTimer = null
		if (!applied || !facilities.desktop) {
			return
		}
		try {
			if (await currentWindow().isMaximized()) {
				return
			}
			const record = {
				width: Math.round(window.innerWidth),
				height: Math.round(window.innerHeight),
				defaultWidth: DEFAULT_WINDOW.defaultWidth,
			}
			await saveClientSetting('mainWindow', record, LEGACY_KEY)
			savedMainWindow.value = record
		} catch {
			// The next settled resize tries again.
		}
	}

	function watchWindowSize(): void {
		if (facilities.desktop && typeof window !== 'undefined') {
			window.addEventListener('resize', onResize)
		}
	}

	function preventContextMenu(event: Event): void {
		event.preventDefault()
	}

	function startContextGuard(): void {
		if (typeof document !== 'undefined') {
			document.addEventListener('contextmenu', onContextMenu)
		}
	}

	function teardown(): void {
		if (typeof document !== 'undefined') {
			document.removeEventListener('contextmenu', onContextMenu)
		}
		if (typeof window !== 'undefined') {
			window.removeEventListener('resize', onResize)
		}
		if (resizeTimer !== null) {
			clearTimeout(resizeTimer)
			resizeTimer = null
		}
	}

	return Object.assign(readOnlyState({ savedMainWindow }), {
		loadRemembered, watchWindowSize, syncWindowMode, revealAfterBoot, revealMain,
		preventContextMenu, startContextGuard, teardown,
	})
})
