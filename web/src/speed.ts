import { currentWindow, invoke } from '@/bridge/host'
import { startSpeedPanel } from './speedPanel'

const panel = document.getElementById('speed')
if (panel) {
	const window = currentWindow()
	startSpeedPanel(panel, () => invoke('connection_traffic'), () => window.setAlwaysOnTop(true), () => window.startDragging())
}
