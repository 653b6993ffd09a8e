import { windowAction } from '@/app/desktop'
import { currentWindow, facilities } from '@/bridge/host'

// The window has no system decorations: a primary-button press on an
// element marked `data-drag-region` (not on a control inside it) moves the
// window, and a double click toggles maximise. Answers the remover.
export function useDragRegions(): () => void {
	if (!facilities.desktop || typeof document === 'undefined') {
		return () => undefined
	}
	const onMouseDown = (event: MouseEvent) => {
		const target = event.target as Element | null
		if (event.button !== 0 || !target?.closest('[data-drag-region]') || target.closest('button, input, a, select, textarea')) {
			return
		}
		if (event.detail === 2) {
			void windowAction('toggleMaximize')
		} else {
			currentWindow().startDragging().catch(() => undefined)
		}
	}
	document.addEventListener('mousedown', onMouseDown)
	return () => document.removeEventListener('mousedown', onMouseDown)
}
