import { nextTick, watch } from 'vue'

import { type Message, serializeMessage } from '@/domain/i18n/message'
import { nativeLogHolds } from '@/domain/logs/rows'
import { notifier } from '@/services/notifier'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'

// While a change of what the connection runs with is applied, the status
// messages of its reconnect ("Ready") are logged but not announced: the
// notice says what changed instead.
let changing = 0

// How recent a native log line of the same text must be for a status line
// to count as logged already: a snapshot follows the line it announces
// within moments.
const LOGGED_WITHIN_SECONDS = 10

// Runs `apply` with the reconnect's own notices held back. The watchers of
// the last snapshot run before the hold ends.
export async function applyingChange<T>(apply: () => Promise<T>): Promise<T> {
	changing++
	try {
		return await apply()
	} finally {
		await nextTick()
		changing--
	}
}

// A change the user made: a line in the activity log and, when it was
// applied to a running connection, the notice that says what changed.
export function announceChange(message: Message, live: boolean): void {
	useLogsStore().addActivity(message)
	if (live) {
		const text = serializeMessage(message)
		void notifier.show({ key: `change:${text}`, body: useI18nStore().tx(text) })
	}
}

// Whether the status line is the connection's own: its snapshot's message,
// or the "Ready" of a connected one.
function saidByConnection(core: ReturnType<typeof useConnectionStateStore>): boolean {
	return core.message === core.nativeMessage || (core.phase === 'CONNECTED' && core.message === 'status.ready')
}

// The page's own status lines go to the activity log and, once the
// start-up is over, every status line to the notices: each change of phase,
// and the messages of a settled connection. Call inside the effect scope
// that ends with the page.
export function watchConnectionNotices(): void {
	const core = useConnectionStateStore()
	const i18n = useI18nStore()
	const connection = useConnectionChoicesStore()
	let previousPhase = core.phase

	watch(() => core.message, message => {
		const text = serializeMessage(message as Message)
		if (text === '') {
			return
		}
		// The state a page finds when it loads is no news: only changes made
		// while it runs go to the log.
		if (!connection.started) {
			return
		}
		// What the connection says (a disconnect, a restart scheduled, its
		// "Ready") every open page is told, and the native side logs the
		// connection's story itself: a page logs only what it said itself (a
		// saved setting, a failed request), and not that either when the
		// native side logged the same already.
		const logs = useLogsStore()
		if (!saidByConnection(core) && !nativeLogHolds(logs.logs, text, new Date(), LOGGED_WITHIN_SECONDS)) {
			logs.addActivity(text)
		}
		if (changing > 0 || ['PREPARING', 'CONNECTING', 'RECONNECTING', 'FAILED'].includes(core.phase)) {
			return
		}
		if (core.connectionAction === 'connect' && core.phase !== 'CONNECTED') {
			return
		}
		void notifier.show({ body: i18n.tx(text) })
	})

	watch(() => core.phase, phase => {
		const before = previousPhase
		previousPhase = phase
		if (!connection.started || before === phase || changing > 0) {
			return
		}
		const notices: Record<string, [string, 'success' | 'error' | 'info']> = {
			CONNECTED: ['notifications.proxyConnected', 'success'],
			FAILED: ['notifications.connectionFailed', 'error'],
			RECONNECTING: [core.guardBlocking ? 'notifications.guardBlocking' : 'notifications.connectionDropped', 'error'],
			IDLE: ['notifications.proxyDisconnected', 'info'],
		}
		const notice = notices[phase]
		if (notice) {
			void notifier.show({ key: `connection:${phase}`, kind: notice[1], body: i18n.t(notice[0]), toast: false, native: true })
		}
	})
}
