import { watch } from 'vue'

import { type Message, serializeMessage } from '@/domain/i18n/message'
import { notifier } from '@/services/notifier'
import { useConnectionStore } from '@/stores/connection'
import { useCoreStore } from '@/stores/core'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'

// The connection's status line goes to the activity log and, once the
// start-up is over, to desktop notifications: each change of phase, and
// the messages of a settled connection. Call inside the effect scope that
// ends with the page.
export function watchConnectionNotices(): void {
	const core = useCoreStore()
	const i18n = useI18nStore()
	const connection = useConnectionStore()
	let previousPhase = core.phase

	watch(() => core.message, message => {
		const text = serializeMessage(message as Message)
		if (text === '') {
			return
		}
		useLogsStore().addActivity(text)
		if (!connection.started || ['PREPARING', 'CONNECTING', 'RECONNECTING', 'FAILED'].includes(core.phase)) {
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
		if (!connection.started || before === phase) {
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
