import { currentWindow } from '@/bridge/host'
import { bridge } from '@/services/bridge'
import { startSpeedPanel } from './speedPanel'

const panel = document.getElementById('speed')
if (panel) {
	const window = currentWindow()
	startSpeedPanel(panel, async () => (await bridge()).traffic.totals(), () => window.setAlwaysOnTop(true), () => window.startDragging())
}
