import { rateText } from '@/domain/traffic'

// The speed window's panel: the current upload and download rate, read
// once a second. A failed read shows dashes in the idle colour; a core
// that is not running shows zero rates in the idle colour. Figures and units
// are written as the pages write them in the interface language, which is
// read again with each keep-on-top so that a change of language reaches it.

export const REFRESH_MS = 1000
export const ON_TOP_MS = 5000

interface Traffic {
	running?: boolean
	uploadSpeed?: number
	downloadSpeed?: number
}

export function applyTraffic(panel: HTMLElement, traffic: Traffic | null, locale = 'en'): void {
	const up = panel.querySelector('#up')
	const down = panel.querySelector('#down')
	if (!up || !down) {
		return
	}
	const live = traffic?.running === true
	panel.classList.toggle('idle', !live)
	up.textContent = traffic === null ? '—' : rateText(live ? traffic.uploadSpeed ?? 0 : 0, true, locale)
	down.textContent = traffic === null ? '—' : rateText(live ? traffic.downloadSpeed ?? 0 : 0, true, locale)
}

// Starts the refresh and keep-on-top timers; answers are applied in the
// order they arrive, a refresh never waits for the one before.
export function startSpeedPanel(
	panel: HTMLElement,
	read: () => Promise<Traffic>,
	keepOnTop: () => Promise<void>,
	startDragging: () => Promise<void>,
	readLocale: () => Promise<string> = () => Promise.resolve('en'),
): () => void {
	let locale = 'en'
	const refresh = () => read().then(traffic => applyTraffic(panel, traffic, locale), () => applyTraffic(panel, null, locale))
	// A language that cannot be read keeps the one shown.
	const learnLocale = () => readLocale().then(value => {
		locale = value
	}, () => undefined)
	void learnLocale().then(refresh)
	const refreshTimer = setInterval(refresh, REFRESH_MS)
	const onTopTimer = setInterval(() => {
		void keepOnTop().catch(() => undefined)
		void learnLocale()
	}, ON_TOP_MS)
	panel.addEventListener('pointerdown', event => {
		if (event.button === 0) {
			void startDragging().catch(() => undefined)
		}
	})
	return () => {
		clearInterval(refreshTimer)
		clearInterval(onTopTimer)
	}
}
