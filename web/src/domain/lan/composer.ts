// The composer's rules: what may be sent and which Enter sends.

export const MAX_TEXT_BYTES = 65_536

export function utf8Length(text: string): number {
	return new TextEncoder().encode(text).length
}

// Not blank after trimming and at most 64 KiB as UTF-8.
export function textSendable(text: string): boolean {
	return text.trim() !== '' && utf8Length(text) <= MAX_TEXT_BYTES
}

export interface EnterKey {
	key: string
	shiftKey: boolean
	ctrlKey: boolean
	altKey: boolean
	metaKey: boolean
	isComposing: boolean
	keyCode: number
}

// Enter alone sends; with any modifier it is left to the text field (Shift
// + Enter breaks the line), and never while an input method composes.
export function enterSends(event: EnterKey): boolean {
	if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) {
		return false
	}
	return !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey
}

// Whether a paste into the composer means "send the clipboard's files": it
// carries files, a file list, or nothing the web view can read (a file
// manager's copy often reaches the page that way); a paste with text is an
// ordinary paste.
export function pasteMeansFiles(types: readonly string[], plainText: string): boolean {
	if (types.includes('Files') || types.includes('text/uri-list')) {
		return true
	}
	return plainText === ''
}
