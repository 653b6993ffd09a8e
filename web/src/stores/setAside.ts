import { serializeMessage } from '@/domain/i18n/message'
import type { Message } from '@/domain/i18n/message'
import { isSetAsideAnswer, setAsideNotice } from '@/domain/setAside'
import { notifier } from '@/services/notifier'
import { useI18nStore } from './i18n'
import { useLogsStore } from './logs'

// Tells the user that records a stored file could no longer use were kept
// in a copy beside it (`answer`: what the native side answered for them;
// nothing is said without one): a line in the activity log and a notice
// that stays until dismissed, since it names where they can be found.
export function announceSetAside(answer: unknown): void {
	announceKept(isSetAsideAnswer(answer) ? [setAsideNotice(answer)] : [])
}

// The same for what one store kept in more than one place: a line each in
// the activity log and one notice saying all of it, since a second notice
// would at once take the place of the first.
export function announceKept(messages: Message[]): void {
	if (messages.length === 0) {
		return
	}
	const i18n = useI18nStore()
	for (const message of messages) {
		useLogsStore().addActivity(message)
	}
	void notifier.show({ body: messages.map(message => i18n.tx(serializeMessage(message))).join(' '), stays: true })
}
