import { defineStore } from 'pinia'
import { ref } from 'vue'

import { type Message, serializeMessage } from '@/domain/i18n/message'

// The two log sources the front end shows: its own activity lines (message
// texts, translated at display time) and the native side's recent lines.
// The Logs page builds on this store.

export const ACTIVITY_LIMIT = 100
export const NATIVE_LIMIT = 200

export interface ActivityLine {
	at: number
	message: string
}

function timestamp(at: Date): string {
	const pad = (value: number) => String(value).padStart(2, '0')
	return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`
}

// A log line the way the native side writes them: time, two spaces, text.
export function formatLogLine(text: string, at: Date = new Date()): string {
	return `${timestamp(at)}  ${text}`
}

export const useLogsStore = defineStore('logs', () => {
	const activity = ref<ActivityLine[]>([])
	const nativeLines = ref<string[]>([])

	function addActivity(message: Message): void {
		const text = serializeMessage(message)
		if (text === '') {
			return
		}
		activity.value = [...activity.value, { at: Date.now(), message: text }].slice(-ACTIVITY_LIMIT)
	}

	function replaceNative(lines: readonly string[]): void {
		nativeLines.value = lines.slice(-NATIVE_LIMIT)
	}

	return { activity, nativeLines, addActivity, replaceNative }
})
