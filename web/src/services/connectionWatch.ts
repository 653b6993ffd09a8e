// Watch calls carry a number per kind, counted from 0, so that the native
// side can ignore an older call that arrives late, and the id of this page:
// the native side keeps each page's watch on its own, so that another page
// leaving the connections page (or closing) never stops this page's list.
const tickets: Record<'summary' | 'details', number> = { summary: 0, details: 0 }

export const WATCH_PAGE_ID: string = crypto.randomUUID()

export function nextWatchTicket(kind: 'summary' | 'details'): number {
	return tickets[kind]++
}
