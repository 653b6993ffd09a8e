import { create } from 'qrcode'

export { expiryMillis } from './userinfo'

// What the subscriptions page derives from a record: expiry, the context
// menu's place, the automatic-update choices and the share QR code.

export const AUTO_UPDATE_HOURS = [0, 1, 6, 12, 24, 48] as const
export const MENU_WIDTH = 196
export const MENU_ITEM_HEIGHT = 38

// Keeps a menu of `items` entries inside the window, 8 px from the top left.
export function menuPosition(x: number, y: number, items: number, width: number, height: number): { x: number, y: number } {
	return {
		x: Math.max(8, Math.min(x, width - MENU_WIDTH)),
		y: Math.max(8, Math.min(y, height - items * MENU_ITEM_HEIGHT - 16)),
	}
}

// The QR code of `text` (level M, 2 modules of quiet border) as one SVG
// path of 1 x 1 squares, with the view box size in modules.
export function qrPath(text: string, border = 2): { size: number, path: string } {
	const { modules } = create(text, { errorCorrectionLevel: 'M' })
	const parts: string[] = []
	for (let row = 0; row < modules.size; row++) {
		for (let column = 0; column < modules.size; column++) {
			if (modules.get(row, column)) {
				parts.push(`M${column + border} ${row + border}h1v1h-1z`)
			}
		}
	}
	return { size: modules.size + border * 2, path: parts.join('') }
}
