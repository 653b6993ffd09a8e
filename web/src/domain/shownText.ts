// Texts from outside that the user is shown (node names, the name a link
// offers for a subscription): without bidirectional formatting characters
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which would
// reorder what follows them even beside the text ("<RLO>gnp.exe" shows as
// "exe.png"), and without control characters, trimmed. The native side
// neutralises LAN aliases the same way (base/shown_text.h). Pages still
// isolate such texts (`<bdi>`), so that a right-to-left name cannot pull its
// neighbours along.

// eslint-disable-next-line no-control-regex -- control characters are what is removed
const HIDDEN = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069\u0000-\u001F\u007F-\u009F]/gu

export function neutraliseShownText(text: string): string {
	return text.replace(HIDDEN, '').trim()
}

const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' })

// `text` cut to `max` characters as the reader counts them (a flag or an
// accented letter is one, never split) with "…" at the end when it is
// longer.
export function clipShownText(text: string, max: number): string {
	const characters = [...graphemes.segment(text)].map(part => part.segment)
	return characters.length <= max ? text : `${characters.slice(0, max - 1).join('')}…`
}
