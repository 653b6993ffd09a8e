// Watch calls carry a number per kind, counted from 0, so that the native
// side can ignore an older call that arrives late, and the id of this page:
// the native side keeps each page's watch on its own, so that another page
// leaving the connections page (or closing) never stops this page's list.
const tickets: Record<'summary' | 'details', number> = { summary: 0, details: 0 }

// 32 hex digits from getRandomValues, which works in every page context,
// secure or not.
export const WATCH_PAGE_ID: string = Array.from(crypto.getRandomValues(new Uint8Array(16)),
	byte => byte.toString(16).padStart(2, '0')).join('')

export function nextWatchTicket(kind: 'summary' | 'details'): number {
	return tickets[kind]++
}
