import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import { failureText } from '@/bridge/errors'
import type { ConnectionMode, ConnectionState } from '@/bridge/types'
import { type Message, parseMessageText } from '@/domain/i18n/message'
import { notifier } from '@/services/notifier'
import { useI18nStore } from './i18n'

// The native connection state as the front end mirrors it, the chosen
// connection mode, and `busy`: the one guard against overlapping
// connection, subscription, settings and rule-set operations.

export const CONNECTION_MODES: readonly ConnectionMode[] = ['system', 'manual', 'tun']

export const useCoreStore = defineStore('core', () => {
	const phase = ref<ConnectionState>('IDLE')
	const message = ref<Message>('notice.signInFirst')
	const busy = ref(false)
	const connectionAction = ref<'connect' | 'disconnect' | null>(null)
	const connectionProgress = ref('')
	const guardBlocking = ref(false)
	const guardArmed = ref(false)
	const connectionMode = ref<ConnectionMode>('system')

	const connected = computed(() => phase.value === 'CONNECTED' || phase.value === 'RECONNECTING')

	function failure(error: unknown, fallbackKey: string): string {
		return failureText(error, fallbackKey)
	}

	// Sets the status line and shows an in-app error notice.
	function showError(text: string): void {
		const i18n = useI18nStore()
		message.value = text
		const record = parseMessageText(text, i18n.isKnownKey)
		void notifier.show({
			kind: 'error',
			body: i18n.tx(text),
			key: `error:${record?.values && Object.keys(record.values).length > 0 ? 'detail' : text}`,
		})
	}

	return {
		phase, message, busy, connectionAction, connectionProgress, guardBlocking, guardArmed, connectionMode,
		connected, failure, showError,
	}
}, {
	persist: {
		pick: ['connectionMode'],
		restore: saved => CONNECTION_MODES.includes(saved.connectionMode as ConnectionMode)
			? { connectionMode: saved.connectionMode }
			: {},
	},
})
