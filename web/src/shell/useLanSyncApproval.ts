import { keyWithValues, literal } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { bridge } from '@/services/bridge'
import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { useI18nStore } from '@/stores/i18n'
import { useSubscriptionsStore } from '@/stores/subscriptions'

// Answers "lan://sync" for the whole life of the main window: the user is
// asked, with 30 s to answer; no answer refuses.

export const SYNC_ANSWER_MS = 30_000

export function useLanSyncApproval(): () => void {
	let gone = false
	let unlisten: (() => void) | null = null
	void bridge().then(facade => facade.lan.onSync(async request => {
		if (gone) {
			return
		}
		const owned = confirmations.requestOwned({
			title: 'lan.syncReqTitle',
			body: keyWithValues('lan.syncReqBody', { alias: literal(request.peerAlias) }),
			confirmLabel: 'common.allow',
			details: ['lan.syncReqHint'],
		})
		let timer: ReturnType<typeof setTimeout> | null = null
		const timeout = new Promise<boolean>(resolve => {
			timer = setTimeout(() => {
				owned.cancel()
				resolve(false)
			}, SYNC_ANSWER_MS)
		})
		const accepted = await Promise.race([owned.result, timeout])
		if (timer !== null) {
			clearTimeout(timer)
		}
		try {
			const payload = accepted ? useSubscriptionsStore().buildLanSyncPayload() : ''
			await facade.lan.respondSync(request.requestId, accepted, payload)
		} catch (error) {
			void notifier.show({ kind: 'error', body: useI18nStore().tx(failureText(error, 'error.requestFailed')) })
		}
	})).then(stop => {
		if (gone) {
			stop()
		} else {
			unlisten = stop
		}
	}).catch(() => undefined)
	return () => {
		gone = true
		unlisten?.()
	}
}
