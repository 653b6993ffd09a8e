import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'

import { LOG_INFO } from '@/bridge/facade'
import { facilities } from '@/bridge/host'
import { type Message, serializeMessage } from '@/domain/i18n/message'
import { activityLine } from '@/domain/logs/activityLine'
import { buildRows } from '@/domain/logs/rows'
import { bridge } from '@/services/bridge'
import { readPageState, writePageState } from '@/services/pageState'
import { useI18nStore } from './i18n'
import { readOnlyState } from './readOnly'

// The log the front end shows: the native buffer's recent lines, read once a
// second while the Logs page is shown, and the page's own activity lines
// (message texts, translated at display time). Inside the desktop
// application an activity line goes into the native buffer, which keeps it
// in order with the client's own lines and past a reload of the page; the
// page holds it only until a read of the buffer has it. Outside, and when the
// application log refuses it, the page keeps it.
// Lines the page still holds are kept in its storage, so a page loaded again
// (a reload, or the window shown after its page was let go) has them.

export const ACTIVITY_LIMIT = 100
export const NATIVE_LIMIT = 200
export const ACTIVITY_TEXT_LIMIT = 4096
export const POLL_MS = 1000

export { activityLine }

const ACTIVITY_KEY = 'activity'

function keptActivity(): readonly string[] {
	const kept = readPageState(ACTIVITY_KEY)
	return Array.isArray(kept)
		? kept.filter((line): line is string => typeof line === 'string' && line.length <= ACTIVITY_TEXT_LIMIT + 64).slice(-ACTIVITY_LIMIT)
		: []
}

const PREFIX = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\s+(?:\[[A-Z]+\]\s+)?)([\s\S]*)$/

export const useLogsStore = defineStore('logs', () => {
	const i18n = useI18nStore()
	const logs = shallowRef<readonly string[]>([])
	const activityLogs = shallowRef<readonly string[]>(keptActivity())
	const followLogs = ref(true)
	const logsLoading = ref(false)
	const logsError = ref('')
	let generation = 0
	let timer: ReturnType<typeof setTimeout> | null = null

	// Keeps the time stamp and level tag, translates the message.
	function renderLogLine(line: string): string {
		const match = PREFIX.exec(line)
		return match ? `${match[1]}${i18n.t(match[2] as string)}` : i18n.t(line)
	}

	const rows = computed(() => buildRows(activityLogs.value, logs.value, renderLogLine))
	const allLogs = computed(() => [...logs.value, ...activityLogs.value])
	// Activity lines the application log took, not yet seen in a read.
	const written = new Set<string>()
	const logsText = computed(() => rows.value.length === 0 ? i18n.t('logs.empty') : rows.value.map(row => row.text).join('\n'))

	function addActivity(message: Message): void {
		let text = serializeMessage(message)
		if (text === '') {
			return
		}
		if (text.length > ACTIVITY_TEXT_LIMIT) {
			text = 'native.logEntryTooLong'
		}
		const line = activityLine(text)
		activityLogs.value = [...activityLogs.value, line].slice(-ACTIVITY_LIMIT)
		writePageState(ACTIVITY_KEY, activityLogs.value)
		if (facilities.log && text !== 'native.logEntryTooLong') {
			// A write that fails leaves the line in the page.
			void bridge().then(facade => facade.log.write(LOG_INFO, text)).then(() => {
				written.add(line)
				return refreshLogs()
			}).catch(() => undefined)
		}
	}

	// An unchanged buffer (same length, first and last line) is not replaced,
	// so the rows are not rebuilt.
	function replaceNative(lines: readonly string[]): void {
		const next = lines.slice(-NATIVE_LIMIT)
		const current = logs.value
		if (next.length !== current.length || next[0] !== current[0] || next.at(-1) !== current.at(-1)) {
			logs.value = next
		}
	}

	async function refreshLogs(): Promise<void> {
		if (logsLoading.value) {
			return
		}
		logsLoading.value = true
		// Lines written before the read began are in what it answers.
		const seen = [...written]
		try {
			replaceNative(await (await bridge()).log.read())
			logsError.value = ''
			if (seen.length > 0) {
				seen.forEach(line => written.delete(line))
				activityLogs.value = activityLogs.value.filter(line => !seen.includes(line))
				writePageState(ACTIVITY_KEY, activityLogs.value)
			}
		} catch (error) {
			logsError.value = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error)
			throw error
		} finally {
			logsLoading.value = false
		}
	}

	function stopPolling(): void {
		generation++
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
	}

	async function pollLogs(run: number): Promise<void> {
		timer = null
		await refreshLogs().catch(() => undefined)
		if (run === generation) {
			timer = setTimeout(() => void pollLogs(run), POLL_MS)
		}
	}

	// Whether the view keeps to the newest line (the page's scroll says).
	function setFollowLogs(follow: boolean): void {
		followLogs.value = follow
	}

	// The Logs page calls this as it is shown (true) and left (false).
	function setLogsActive(active: boolean): void {
		stopPolling()
		if (active) {
			followLogs.value = true
			void pollLogs(generation)
		}
	}

	return Object.assign(readOnlyState({ logs, activityLogs, followLogs, logsLoading, logsError }), {
		rows, allLogs, logsText, renderLogLine, logLine: (text: string) => activityLine(text), addActivity, replaceNative,
		refreshLogs, setFollowLogs, setLogsActive, teardown: stopPolling,
	})
})
