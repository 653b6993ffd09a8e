import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { keyWithValues, literal } from '@/domain/i18n/message'
import { ACTIVITY_LIMIT, POLL_MS, useLogsStore } from './logs'
import { installFakeBridge } from './testing/fakeBridge'

// Inside the desktop application or not, per test.
const host = vi.hoisted(() => ({ native: false }))
vi.mock('@/bridge/host', async importOriginal => {
	const actual = await importOriginal<typeof import('@/bridge/host')>()
	return { ...actual, get facilities() { return { ...actual.facilities, log: host.native } } }
})

describe('logs store', () => {
	beforeEach(() => {
		// The activity lines outlive the page in its storage: each test starts with none.
		sessionStorage.clear()
		localStorage.clear()
		setActivePinia(createPinia())
	})
	afterEach(() => {
		useLogsStore().teardown()
		vi.useRealTimers()
		host.native = false
	})

	it('writes each activity text to the application log at level info, but not one over the limit', async () => {
		host.native = true
		const bridge = installFakeBridge({ 'plugin:log|log': () => null })
		const logs = useLogsStore()
		logs.addActivity(keyWithValues('log.nodeSwitched', { name: literal('Tokyo 01') }))
		logs.addActivity('x'.repeat(5000))
		logs.addActivity('log.clientStarted')
		await vi.waitFor(() => expect(bridge.names().filter(name => name === 'plugin:log|log')).toHaveLength(2))
		expect(bridge.calls.filter(call => call.cmd === 'plugin:log|log').map(call => call.args)).toEqual([
			{ level: 3, message: '{"key":"log.nodeSwitched","values":{"name":{"literal":"Tokyo 01"}}}' },
			{ level: 3, message: 'log.clientStarted' },
		])
	})

	it('keeps the line in the page when the application log refuses it', async () => {
		host.native = true
		const bridge = installFakeBridge({ 'plugin:log|log': () => Promise.reject('native.logEntryTooLong') })
		const logs = useLogsStore()
		logs.addActivity('log.clientStarted')
		await vi.waitFor(() => expect(bridge.names()).toContain('plugin:log|log'))
		expect(logs.activityLogs).toHaveLength(1)
	})

	it('inside the desktop an activity line moves into the native buffer and shows once, in the buffer\'s order', async () => {
		host.native = true
		const buffer = ['2026-03-01 10:00:02  log.disconnectedManually']
		installFakeBridge({
			'plugin:log|log': args => {
				buffer.push(`2026-03-01 10:00:02  [INFO] ${String(args.message)}`)
				return null
			},
			read_logs: () => [...buffer],
		})
		const logs = useLogsStore()
		logs.addActivity('status.ready')
		expect(logs.rows.map(row => row.message)).toEqual(['Ready'])
		await vi.waitFor(() => expect(logs.activityLogs).toEqual([]))
		expect(logs.rows.map(row => row.message)).toEqual(['Disconnected', 'Ready'])
	})

	it('writes nothing to an application log outside the desktop', async () => {
		const bridge = installFakeBridge({ 'plugin:log|log': () => null })
		useLogsStore().addActivity('log.clientStarted')
		await new Promise(resolve => setTimeout(resolve, 10))
		expect(bridge.names()).not.toContain('plugin:log|log')
	})

	it('keeps the newest activity lines as time, level tag and message text, translated when shown', () => {
		const logs = useLogsStore()
		logs.addActivity(keyWithValues('log.nodeSwitched', { name: literal('Tokyo 01') }))
		logs.addActivity('x'.repeat(5000))
		expect(logs.activityLogs[0]).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} {2}\[INFO\] \{"key":"log.nodeSwitched"/)
		expect(logs.activityLogs[1]).toMatch(/ {2}\[INFO\] native\.logEntryTooLong$/)
		expect(logs.rows.map(row => [row.message, row.source])).toEqual([
			['Switched to node: Tokyo 01', 'client'],
			['The log entry is too long', 'client'],
		])
		for (let i = 0; i < ACTIVITY_LIMIT + 5; i++) {
			logs.addActivity('log.clientStarted')
		}
		expect(logs.activityLogs).toHaveLength(ACTIVITY_LIMIT)
	})

	it('replaces the native lines only when the buffer changed at its ends', () => {
		const logs = useLogsStore()
		logs.replaceNative(['a', 'b'])
		const first = logs.logs
		logs.replaceNative(['a', 'b'])
		expect(logs.logs).toBe(first)
		logs.replaceNative(['a', 'c'])
		expect(logs.logs).toEqual(['a', 'c'])
	})

	it('polls every second while active, keeps a read error and stops when left', async () => {
		vi.useFakeTimers()
		let fail = false
		const bridge = installFakeBridge({
			read_logs: () => fail ? Promise.reject('native.logsUnavailable') : ['2026-01-01 00:00:00  hello'],
		})
		const logs = useLogsStore()
		logs.setLogsActive(true)
		await vi.advanceTimersByTimeAsync(0)
		expect(logs.logs).toEqual(['2026-01-01 00:00:00  hello'])
		fail = true
		await vi.advanceTimersByTimeAsync(POLL_MS)
		expect(logs.logsError).toBe('native.logsUnavailable')
		fail = false
		await vi.advanceTimersByTimeAsync(POLL_MS)
		expect(logs.logsError).toBe('')
		logs.setLogsActive(false)
		const reads = bridge.names().filter(name => name === 'read_logs').length
		await vi.advanceTimersByTimeAsync(POLL_MS * 5)
		expect(bridge.names().filter(name => name === 'read_logs')).toHaveLength(reads)
		expect(reads).toBe(3)
	})
})
