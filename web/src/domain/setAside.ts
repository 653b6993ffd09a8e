import { keyWithValues, literal, type Message } from './i18n/message'

// What the native side answers when it kept records a stored file could no
// longer use in a copy beside it, instead of deleting them.
export interface SetAsideAnswer {
	// The records this save set aside.
	count: number
	// The kept copy's path.
	file: string
}

export function isSetAsideAnswer(value: unknown): value is SetAsideAnswer {
	if (typeof value !== 'object' || value === null) {
		return false
	}
	const answer = value as Record<string, unknown>
	return Number.isInteger(answer.count) && (answer.count as number) > 0 && typeof answer.file === 'string'
}

// The notice that tells the user how many records were set aside and where
// they can find them: the one text every stored list uses for it.
export function setAsideNotice(answer: SetAsideAnswer): Message {
	return keyWithValues('notice.recordsSetAside', { count: answer.count, file: literal(answer.file) })
}

// The notice for entries a store could neither read nor keep in a copy
// (larger than a copy holds, or the copy could not be written): they stay
// unchanged in the store's own file, and the page lists them no more.
export function leftInStoreNotice(answer: SetAsideAnswer): Message {
	return keyWithValues('notice.lanRowsLeftInStore', { count: answer.count, file: literal(answer.file) })
}
