import { describe, expect, it } from 'vitest'

import { buildRows, exportFileName, findLevel, nativeLogHolds, nativeSource } from './rows'

const same = (line: string) => line

describe('log rows', () => {
	it('a core line: time, level before a bracket, source from inbound/', () => {
		const [row] = buildRows([], ['2026-03-01 10:00:00  INFO[0012] inbound/mixed[mixed-in]: accepted'], same)
		expect(row).toMatchObject({
			time: '2026-03-01 10:00:00', level: 'INFO', source: 'core', message: '[0012] inbound/mixed[mixed-in]: accepted',
		})
	})

	it.each([
		['[TUN] route added; WARNING ignored', 'INFO', 'tun', '[TUN] route added; WARNING ignored'],
		['[TUN] [WARNING] route busy', 'WARN', 'tun', '[TUN] [WARNING] route busy'],
		['[ERROR] core exited', 'ERROR', 'client', 'core exited'],
		// The core's own lines lead with their level: it is shown once, in
		// the level column, and the line is the core's.
		['FATAL cannot start', 'ERROR', 'core', 'cannot start'],
		['INFO [mixed-in] inbound connection to 127.0.0.1:80', 'INFO', 'core', '[mixed-in] inbound connection to 127.0.0.1:80'],
		['WARN dial tcp: connection refused', 'WARN', 'core', 'dial tcp: connection refused'],
		['native.coreExited', 'INFO', 'client', 'native.coreExited'],
		['an INFO inside', 'INFO', 'client', 'an INFO inside'],
		['outbound/vmess[x]: dial', 'INFO', 'core', 'outbound/vmess[x]: dial'],
		['DEBUG[1] and [WARN] later', 'DEBUG', 'core', '[1] and [WARN] later'],
	])('%j', (message, level, source, shown) => {
		const [row] = buildRows([], [`2026-03-01 10:00:00  ${message}`], same)
		expect([row?.level, row?.source, row?.message]).toEqual([level, source, shown])
	})

	it('keeps the order the lines were written, within one second and across a clock set back', () => {
		const rows = buildRows(
			['2026-03-01 10:00:01  [INFO] own pending'],
			[
				'2026-03-01 10:00:02  log.disconnectedManually',
				'2026-03-01 10:00:02  [INFO] connection.ready',
				'2026-03-01 09:59:00  after the clock was set back',
				'no time at all',
			],
			same,
		)
		// The page's own line written before them stands above them, never
		// under newer lines.
		expect(rows.map(row => [row.time, row.message, row.source])).toEqual([
			['2026-03-01 10:00:01', 'own pending', 'client'],
			['2026-03-01 10:00:02', 'log.disconnectedManually', 'client'],
			['2026-03-01 10:00:02', 'connection.ready', 'client'],
			['2026-03-01 09:59:00', 'after the clock was set back', 'client'],
			['', 'no time at all', 'client'],
		])
		expect(rows[4]?.id).toBe('4:no time at all')
	})

	it('puts the page\'s own lines among the buffer\'s by time, and shows a line the buffer holds once', () => {
		const rows = buildRows(
			[
				'2026-03-01 10:00:01  [INFO] kept from before a reload',
				'2026-03-01 10:00:05  [INFO] refused by the application log',
				'2026-03-01 10:00:30  [INFO] newest, not yet read',
			],
			[
				'2026-03-01 10:00:00  log.clientStarted',
				'2026-03-01 10:00:02  [INFO] kept from before a reload',
				'2026-03-01 10:00:04  log.coreStarted',
				'2026-03-01 10:00:09  [TUN] hosted core started',
			],
			same,
		)
		expect(rows.map(row => `${row.time.slice(-2)} ${row.message}`)).toEqual([
			'00 log.clientStarted',
			'02 kept from before a reload',
			'04 log.coreStarted',
			'05 refused by the application log',
			'09 [TUN] hosted core started',
			'30 newest, not yet read',
		])
	})

	it.each([
		['the native side\'s own line', '2026-03-01 10:00:09  {"key":"recovery.coreScheduled"}', 10, true],
		['a page\'s copy of it', '2026-03-01 10:00:09  [INFO] {"key":"recovery.coreScheduled"}', 10, true],
		['the same text long ago', '2026-03-01 09:00:09  {"key":"recovery.coreScheduled"}', 10, false],
		['another text', '2026-03-01 10:00:09  {"key":"recovery.coreExhausted"}', 10, false],
	])('knows whether the buffer holds a status line already: %s', (_, line, second, held) => {
		expect(nativeLogHolds([line], '{"key":"recovery.coreScheduled"}', new Date(2026, 2, 1, 10, 0, second), 10)).toBe(held)
	})

	it.each([
		['2026-03-01 10:00:00  [WARN] own warning', '2026-03-01 10:00:00  [WARN] own warning'],
		['2026-03-01 10:00:00  INFO core line', '2026-03-01 10:00:00  [INFO] core line'],
		['2026-03-01 10:00:00  plain native line', '2026-03-01 10:00:00  [INFO] plain native line'],
		['2026-03-01 10:00:00  ERROR[7] dial failed', '2026-03-01 10:00:00  [ERROR] [7] dial failed'],
		['no time', '[INFO] no time'],
	])('writes every row\'s text in one form: %j', (line, text) => {
		expect(buildRows([], [line], same)[0]?.text).toBe(text)
	})

	it('shows the translated line masked, and judges the source on the raw line', () => {
		const [row] = buildRows([], ['2026-03-01 10:00:00  fetch https://x.test/api?token=abc'], line => line.replace('fetch', 'INFO[1] get'))
		expect(row?.text).toBe('2026-03-01 10:00:00  [INFO] [1] get https://x.test/api?token=[REDACTED]')
		expect(row?.source).toBe('client')
	})

	it('keeps the newest 5000 rows', () => {
		const native = Array.from({ length: 5003 }, (_, i) => `2026-03-01 10:00:00  line ${i}`)
		const rows = buildRows([], native, same)
		expect(rows).toHaveLength(5000)
		expect(rows[0]?.message).toBe('line 3')
	})

	it.each([
		['nothing', 'INFO'], ['WARNING: x', 'WARN'], ['x [PANIC] y', 'ERROR'], ['an INFO inside', 'INFO'], ['TRACE[2] [ERROR]', 'TRACE'],
	])('level of %j', (rest, level) => {
		expect(findLevel(rest)).toBe(level)
	})

	// The TUN service relays its log with each heartbeat: a batch stamped
	// when it arrived, holding lines the service wrote earlier, its own
	// among its core's, each with the time the service wrote it.
	it('shows a TUN line at the time the service wrote it, in time order among the other lines', () => {
		const rows = buildRows([], [
			'2026-03-01 10:00:01  [TUN] 2026-03-01 10:00:00 hosted core started for session s1',
			'2026-03-01 10:00:04  log.coreStarted',
			'2026-03-01 10:00:16  [TUN] 2026-03-01 10:00:14 heartbeat of session s1',
			'2026-03-01 10:00:16  [TUN] 2026-03-01 10:00:02.250 INFO [mixed-in] a.test via Tokyo 01',
			'2026-03-01 10:00:16  [TUN] 2026-03-01T10:00:09 [WARNING] route busy',
			'2026-03-01 10:00:16  [TUN] no time of its own',
			'2026-03-01 10:00:20  log.disconnectedManually',
		], same)
		expect(rows.map(row => `${row.time.slice(-8)} ${row.level} ${row.source} ${row.message}`)).toEqual([
			'10:00:00 INFO tun [TUN] hosted core started for session s1',
			'10:00:02 INFO tun [TUN] INFO [mixed-in] a.test via Tokyo 01',
			'10:00:04 INFO client log.coreStarted',
			'10:00:09 WARN tun [TUN] [WARNING] route busy',
			'10:00:14 INFO tun [TUN] heartbeat of session s1',
			'10:00:16 INFO tun [TUN] no time of its own',
			'10:00:20 INFO client log.disconnectedManually',
		])
		expect(rows[1]?.text).toBe('2026-03-01 10:00:02  [INFO] [TUN] INFO [mixed-in] a.test via Tokyo 01')
		const tun = rows.filter(row => row.source === 'tun').map(row => row.time)
		expect(tun).toEqual([...tun].sort())
	})

	it('reads a TUN line\'s time with its zone as local time', () => {
		const at = new Date(Date.UTC(2026, 2, 1, 10, 0, 3))
		const local = `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, '0')}-${String(at.getDate()).padStart(2, '0')} `
			+ `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}:${String(at.getSeconds()).padStart(2, '0')}`
		for (const stamp of ['2026-03-01T10:00:03Z', '2026-03-01 12:00:03+02:00', '+0200 2026-03-01 12:00:03']) {
			const [row] = buildRows([], [`2026-03-01 23:59:59  [TUN] ${stamp} INFO x`], same)
			expect([row?.time, row?.message]).toEqual([local, '[TUN] INFO x'])
		}
	})

	it.each([
		['[TUN] INFO[1] x', 'tun'], ['ERROR[3] x', 'core'], ['sent to outbound/direct', 'core'], ['boundary/x', 'client'], ['plain', 'client'],
	])('source of %j', (raw, source) => {
		expect(nativeSource(raw)).toBe(source)
	})
})

describe('export', () => {
	it('names the export after the UTC time', () => {
		expect(exportFileName(new Date(Date.UTC(2026, 2, 1, 9, 8, 7, 6)))).toBe('Quenmoor-2026-03-01T09-08-07-006Z.log')
	})
})
