import { currentWindow } from '@/bridge/host'
import { isLocale } from '@/i18n/locales'
import { bridge } from '@/services/bridge'
import { STORAGE_PREFIX } from '@/stores/persist'
import { startSpeedPanel } from './speedPanel'

const panel = document.getElementById('speed')
if (panel) {
	const window = currentWindow()
	// The language the main window shows, from the copy it keeps in this
	// origin's storage for its first paint (the client's settings are the
	// main window's to read).
	const locale = () => {
		try {
			const saved: unknown = JSON.parse(localStorage.getItem(`${STORAGE_PREFIX}i18n`) ?? 'null')
			const value = typeof saved === 'object' && saved !== null ? (saved as { locale?: unknown }).locale : undefined
			return Promise.resolve(isLocale(value) ? value : 'en')
		} catch {
			return Promise.resolve('en')
		}
	}
	startSpeedPanel(panel, async () => (await bridge()).traffic.totals(), () => window.setAlwaysOnTop(true), () => window.startDragging(), locale)
}
