import { serializeMessage } from '@/domain/i18n/message'
import type { Message } from '@/domain/i18n/message'
import { isSetAsideAnswer, setAsideNotice, type SetAsideAnswer } from '@/domain/setAside'
import { notifier } from '@/services/notifier'
import { useI18nStore } from './i18n'
import { useLogsStore } from './logs'

// Tells the user that records a stored file could no longer use were kept
// in a copy beside it (`answer`: what the native side answered for them;
// nothing is said without one): a line in the activity log and a notice
// that stays until dismissed, since it names where they can be found.
// `notice` words it (by default: kept in the copy the answer names).
export function announceSetAside(answer: unknown, notice: (answer: SetAsideAnswer) => Message = setAsideNotice): void {
	if (!isSetAsideAnswer(answer)) {
		return
	}
	const message = notice(answer)
	useLogsStore().addActivity(message)
	void notifier.show({ body: useI18nStore().tx(serializeMessage(message)), stays: true })
}
