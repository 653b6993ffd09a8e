import { nextTick, watch } from 'vue'

import { keyWithValues, literal, type Message, parseMessageText, serializeMessage } from '@/domain/i18n/message'
import { nativeLogHolds } from '@/domain/logs/rows'
import { failureText } from '@/domain/nativeError'
import { bridge } from '@/services/bridge'
import { type NoticeAction, notifier } from '@/services/notifier'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useUiStore } from '@/stores/ui'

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

// Whether a status line is kept from the notices: while a change is
// applied, a connect, a reconnect or a failure has its own notice to give.
function connectionAtWork(connection: ReturnType<typeof useConnectionStateStore>): boolean {
	return changing > 0 || ['PREPARING', 'CONNECTING', 'RECONNECTING', 'FAILED'].includes(connection.phase)
		|| (connection.connectionAction === 'connect' && connection.phase !== 'CONNECTED')
}

// The page's own line in the activity log, once the page has started and
// unless the native log took the same line a moment ago.
function logPageLine(text: string): void {
	if (!useConnectionChoicesStore().started) {
		return
	}
	const logs = useLogsStore()
	if (!nativeLogHolds(logs.logs, text, new Date(), LOGGED_WITHIN_SECONDS)) {
		logs.addActivity(text)
	}
}

// A line the page says itself (a saved setting, a switch made, a test it
// refuses): the activity log and a notice, while no connect, reconnect or
// change of what the connection runs with has its own to give. What a page
// says while it is still starting is what it found there: no news.
export function tell(message: Message, actions?: NoticeAction[]): void {
	const text = serializeMessage(message)
	if (text === '' || !useConnectionChoicesStore().started) {
		return
	}
	logPageLine(text)
	if (!connectionAtWork(useConnectionStateStore())) {
		void notifier.show({ body: useI18nStore().tx(text), ...(actions?.length ? { actions } : {}) })
	}
}

// A line the page shown already says where it stands (the Nodes page's
// line on a pick that carries nothing): the activity log only, no second
// copy as a notice.
export function tellInPlace(message: Message): void {
	const text = serializeMessage(message)
	if (text !== '' && useConnectionChoicesStore().started) {
		logPageLine(text)
	}
}

// A failure the page ran into: an error notice at once (also while the page
// is still starting), and its line in the activity log.
export function showError(text: string): void {
	const i18n = useI18nStore()
	logPageLine(text)
	const record = parseMessageText(text, i18n.isKnownKey)
	void notifier.show({
		kind: 'error',
		body: i18n.tx(text),
		key: `error:${record?.values && Object.keys(record.values).length > 0 ? 'detail' : text}`,
	})
}

// A request about the connection failed: the native state is read again
// (what the request left behind is what the page shows), then the error.
export async function reconcileConnectionError(error: unknown): Promise<void> {
	try {
		useConnectionStateStore().applySnapshot(await (await bridge()).connection.state())
	} catch (readError) {
		useLogsStore().addActivity(keyWithValues('log.stateReadFailed', { error: failureText(readError, 'error.requestFailed') }))
	}
	showError(failureText(error, 'error.requestFailed'))
}

// The connection's status lines, once the start-up is over, go to the
// notices: each change of phase, and the messages of a settled connection.
// The native side logs them itself, once for every page. Call inside the
// effect scope that ends with the page.
export function watchConnectionNotices(): void {
	const connection = useConnectionStateStore()
	const i18n = useI18nStore()
	const choices = useConnectionChoicesStore()
	let previousPhase = connection.phase

	// A connection that came up says through what the traffic goes: what
	// the overview, the title bar and the tray name.
	function connectedText(): string {
		if (choices.routeMode === 'direct') {
			return i18n.t('notice.connectedDirect')
		}
		return i18n.t(keyWithValues('notice.connectedThrough', { node: literal(useUiStore().nodeInUseName) }))
	}

	watch(() => connection.message, message => {
		const text = serializeMessage(message as Message)
		// The state a page finds when it loads is no news.
		// A restarted core of a core that keeps failing is no news of a
		// connection: the pages say it keeps failing instead.
		if (text !== '' && choices.started && !connectionAtWork(connection) && connection.failing === null) {
			void notifier.show({ body: text === 'status.ready' && connection.connected ? connectedText() : i18n.tx(text) })
		}
	})

	// The exit check found that nothing comes back through the node: the
	// "Connected through" line said just before is no longer true.
	watch(() => connection.connected && connection.nodeUnanswered && !useUiStore().carriesDirect, silent => {
		if (silent && choices.started) {
			void notifier.show({
				kind: 'error',
				body: i18n.t(keyWithValues('overview.nodeNotAnswering', { node: literal(useUiStore().nodeInUseName) })),
			})
		}
	})

	watch(() => connection.phase, phase => {
		const before = previousPhase
		previousPhase = phase
		if (!choices.started || before === phase || changing > 0) {
			return
		}
		const notices: Record<string, [string, 'success' | 'error' | 'info']> = {
			CONNECTED: ['notifications.proxyConnected', 'success'],
			FAILED: ['notifications.connectionFailed', 'error'],
			RECONNECTING: [connection.guardBlocking ? 'notifications.guardBlocking' : 'notifications.connectionDropped', 'error'],
			IDLE: ['notifications.proxyDisconnected', 'info'],
		}
		const notice = notices[phase]
		if (notice) {
			void notifier.show({ key: `connection:${phase}`, kind: notice[1], body: i18n.t(notice[0]), toast: false, native: true })
		}
	})
}
