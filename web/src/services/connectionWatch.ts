// Watch calls carry a number per kind, counted from 0, so that the native
// side can ignore an older call that arrives late.
const tickets: Record<'summary' | 'details', number> = { summary: 0, details: 0 }

export function nextWatchTicket(kind: 'summary' | 'details'): number {
	return tickets[kind]++
}
