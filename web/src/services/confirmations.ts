import { shallowRef } from 'vue'

import type { Message } from '@/domain/i18n/message'

// The one modal confirmation of the front end. A second request while one
// is pending is refused at once, never queued.

export interface ConfirmationRequest {
	title: Message
	body: Message
	details?: Message[]
	confirmLabel?: string
	danger?: boolean
}

export interface PendingConfirmation extends ConfirmationRequest {
	id: number
}

export function createConfirmations() {
	const current = shallowRef<PendingConfirmation | null>(null)
	let nextId = 1
	let resolveCurrent: ((accepted: boolean) => void) | null = null

	function requestOwned(request: ConfirmationRequest): { result: Promise<boolean>, cancel: () => void } {
		if (current.value !== null) {
			return { result: Promise.resolve(false), cancel: () => undefined }
		}
		const id = nextId++
		const result = new Promise<boolean>(resolve => {
			resolveCurrent = resolve
		})
		current.value = { ...request, id }
		return { result, cancel: () => settle(id, false) }
	}

	function settle(id: number, accepted: unknown): void {
		if (current.value?.id !== id) {
			return
		}
		current.value = null
		const resolve = resolveCurrent
		resolveCurrent = null
		resolve?.(accepted === true)
	}

	return {
		current,
		request: (request: ConfirmationRequest) => requestOwned(request).result,
		requestOwned,
		settle,
		cancel(): void {
			if (current.value) {
				settle(current.value.id, false)
			}
		},
	}
}

export type Confirmations = ReturnType<typeof createConfirmations>

export const confirmations = createConfirmations()
