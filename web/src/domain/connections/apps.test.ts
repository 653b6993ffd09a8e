import { describe, expect, it } from 'vitest'

import { appName, carrySelection, chainText, cleanPath, type ConnectionRow, EMPTY_VIEW, groupByApp, hostText } from './apps'

function row(id: string, processPath: string | undefined, traffic: Partial<ConnectionRow> = {}): ConnectionRow {
	return {
		id, metadata: { processPath, host: 'example.test', destinationPort: '443' }, upload: 0, download: 0, chains: [],
		uploadSpeed: 0, downloadSpeed: 0, ...traffic,
	}
}

describe('application names', () => {
	it.each([
		['/usr/bin/curl', '/usr/bin/curl', 'curl'],
		['/usr/lib/firefox/firefox (deleted)', '/usr/lib/firefox/firefox', 'firefox'],
		['/opt/odd (v2)/tool', '/opt/odd (v2)/tool', 'tool'],
		['/opt/tool (a/b)', '/opt/tool (a/b)', 'b)'],
		['C:\\Program Files\\App\\app.exe', 'C:\\Program Files\\App\\app.exe', 'app.exe'],
		['/Applications/Safari.app/Contents/MacOS/Safari', '/Applications/Safari.app/Contents/MacOS/Safari', 'Safari'],
		['curl', '', ''],
		['./bin/tool', '', ''],
		['', '', ''],
	])('%j', (path, clean, name) => {
		expect(cleanPath(path)).toBe(clean)
		expect(appName(path)).toBe(name)
	})
})

describe('grouping by application', () => {
	const byName = (a: string, b: string) => a.localeCompare(b)

	it('sums traffic per application and orders the busiest first', () => {
		const groups = groupByApp({
			active: [
				row('1', '/usr/bin/curl', { download: 100, downloadSpeed: 10, upload: 1 }),
				row('2', '/opt/other/curl', { download: 50, downloadSpeed: 30, upload: 2, uploadSpeed: 4 }),
				row('3', '/usr/bin/wget', { download: 999, downloadSpeed: 5 }),
				row('4', 'relative/tool'),
				row('5', undefined),
			],
			closed: [],
		}, {}, byName)
		expect(groups.map(group => [group.app, group.rows.length, group.downloadSpeed, group.download, group.upload, group.exe, group.path]))
			.toEqual([
				['curl', 2, 40, 150, 3, 'curl', '/usr/bin/curl'],
				['wget', 1, 5, 999, 0, 'wget', '/usr/bin/wget'],
				['', 2, 0, 0, 0, '', ''],
			])
	})

	it('lists configured applications without connections; closed rows only fill in paths', () => {
		const groups = groupByApp({
			active: [],
			closed: [row('9', '/usr/bin/blocked'), row('8', '/usr/bin/never-configured')],
		}, { blocked: 'block', followed: 'inherit', '': 'proxy' }, byName)
		expect(groups.map(group => [group.app, group.rows.length, group.path])).toEqual([['blocked', 0, '/usr/bin/blocked']])
	})

	it('ties are ordered by name', () => {
		const groups = groupByApp({ active: [row('1', '/b/zeta'), row('2', '/b/alpha')], closed: [] }, {}, byName)
		expect(groups.map(group => group.app)).toEqual(['alpha', 'zeta'])
	})
})

describe('texts', () => {
	it.each([
		[{ host: 'example.test', destinationPort: '443' }, 'example.test:443'],
		[{ host: '', destinationIP: '2001:db8::1', destinationPort: 443 }, '[2001:db8::1]:443'],
		[{ destinationIP: '[2001:db8::1]', destinationPort: '' }, '[2001:db8::1]'],
		[{ destinationIP: '127.0.0.1', destinationPort: '0' }, '127.0.0.1'],
		[{}, '—'],
	])('host of %j', (metadata, text) => {
		expect(hostText(metadata)).toBe(text)
	})

	it.each([
		[[], '—'],
		// The client's own selector is no group a user knows: the node it
		// chose stands for it; a subscription's group is named.
		[['Tokyo 01', 'select'], 'Tokyo'],
		[['Tokyo 01', 'Proxy'], 'Tokyo / Proxy'],
		[['select'], 'Selector'],
		[['unknown'], 'unknown'],
		[['\u202Egnp.exe group', 'select'], 'gnp.exe group'],
	])('chain %j', (chains, text) => {
		expect(chainText(chains, { 'Tokyo 01': 'Tokyo', select: 'Selector' })).toBe(text)
	})
})

describe('the selected connection across reads', () => {
	const selected = { session: 3, row: row('1', '/usr/bin/curl', { downloadSpeed: 9, download: 5 }) }
	it.each([
		['a new core session drops it', { ...EMPTY_VIEW, session: 4, active: [row('1', '/x')] }, null],
		['the fresh row replaces it', { ...EMPTY_VIEW, session: 3, active: [row('1', '/usr/bin/curl', { download: 80 })] }, 80],
		['a closed row replaces it', { ...EMPTY_VIEW, session: 3, closed: [row('1', '/usr/bin/curl', { download: 70 })] }, 70],
	])('%s', (_, view, download) => {
		expect(carrySelection(selected, view)?.row.download ?? null).toBe(download)
	})

	it('a row gone from both lists stays with its speeds at 0', () => {
		const carried = carrySelection(selected, { ...EMPTY_VIEW, session: 3 })
		expect([carried?.row.download, carried?.row.downloadSpeed]).toEqual([5, 0])
	})
})
