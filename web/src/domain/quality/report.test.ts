import { describe, expect, it } from 'vitest'

import { layoutReport, type ReportData, reportContent, wrapText } from './report'

const t = (message: unknown) => typeof message === 'string' ? `<${message}>` : JSON.stringify(message)
// Every character 10 units wide at any size.
const measure = (text: string) => [...text].length * 10

function data(patch: Partial<ReportData> = {}): ReportData {
	return {
		nodeName: 'Tokyo 01',
		checkedAt: '17.12.2026 15:00',
		samples: [100, 120, null],
		download: 12.34,
		upload: null,
		services: [{ serviceId: 'netflix', status: 'available', region: 'US' }, { serviceId: 'claude', status: 'unknown', region: '' }],
		exit: { ip: '203.0.113.77', country: 'DE', source: 'IPWHOIS', checkedAt: '2026-12-17T15:00:00Z' },
		privacy: [{ label: 'check.dnsLeak', tone: 'warn' }, { label: 'check.ipv6Leak', tone: 'ok' }, { label: 'check.webrtcLeak', tone: 'bad' }],
		...patch,
	}
}

describe('report content', () => {
	it('masks the exit address in every line and states the figures', () => {
		const content = reportContent(data(), t)
		const lines = [content.title, content.subtitle, ...content.metrics.flatMap(m => [m.label, m.value]),
			...content.sections.flatMap(section => [section.title, ...section.lines])]
		expect(lines.join('\n')).not.toContain('203.0.113.77')
		expect(lines).toContain('<check.exitIp>: 203.***.***.77 · DE')
		expect(lines).toContain('<quality.source>: IPWHOIS · 2026-12-17T15:00:00Z')
		expect(content.metrics).toEqual([
			{ label: '<quality.overall>', value: '62' },
			{ label: '<quality.availability> (1/28)', value: '100' },
			{ label: '<speed.ping>', value: '110 ms' },
		])
		expect(content.sections[0]?.lines).toEqual([
			'<quality.jitter>: 20 ms', '<quality.failure>: 33.3%', '<speed.download>: 12.3 Mbps', '<speed.upload>: —',
		])
		expect(content.sections[2]?.lines).toEqual([
			'<check.dnsLeak>: <quality.unconfirmed>', '<check.ipv6Leak>: <quality.observed>', '<check.webrtcLeak>: <quality.risk>',
		])
		expect(content.sections[3]?.lines).toHaveLength(28)
		expect(content.sections[3]?.lines[6]).toBe('<unlock.netflix>: <unlock.available>')
		expect(content.sections[3]?.lines[1]).toBe('<unlock.claude>: <unlock.unknown>')
		expect(content.sections[3]?.lines[0]).toBe('<unlock.chatgpt>: <unlock.pending>')
	})

	it('masks an IPv6 exit and shows dashes without exit information', () => {
		expect(reportContent(data({ exit: { ip: '2606:4700::1', country: '', source: 'x', checkedAt: '' } }), t).sections[1]?.lines[0])
			.toBe('<check.exitIp>: 2606:••••:•••• · —')
		expect(reportContent(data({ exit: null, checkedAt: '' }), t).sections[1]?.lines.slice(0, 2))
			.toEqual(['<check.exitIp>: — · —', '<quality.source>: — · —'])
		expect(reportContent(data({ checkedAt: '' }), t).subtitle).toBe('Tokyo 01 · <check.notRun>')
	})
})

describe('report layout', () => {
	it('wraps character by character', () => {
		expect(wrapText('abcdefg', 30, { size: 14, weight: 400 }, measure)).toEqual(['abc', 'def', 'g'])
		expect(wrapText('', 30, { size: 14, weight: 400 }, measure)).toEqual([''])
		// Between words, never inside one that fits a line.
		expect(wrapText('the score weighs latency', 100, { size: 14, weight: 400 }, measure)).toEqual(['the score', 'weighs', 'latency'])
		expect(wrapText('a verylongword b', 50, { size: 14, weight: 400 }, measure)).toEqual(['a', 'veryl', 'ongwo', 'rd b'])
		// Chinese and Japanese break between any two characters.
		expect(wrapText('延迟占四成可用性', 30, { size: 14, weight: 400 }, measure)).toEqual(['延迟占', '四成可', '用性'])
	})

	it('places the parts and sizes the canvas', () => {
		const content = { title: 'T', subtitle: 'S', metrics: [{ label: 'a', value: '1' }], sections: [
			{ title: 'two', columns: 2 as const, lines: ['a', 'b', 'c'] },
			{ title: 'note', columns: 1 as const, note: true, lines: ['n'] },
		] }
		const layout = layoutReport(content, measure)
		// One subtitle line: sections start at 194; the first has two rows (26 each),
		// the second one: 58 + 52 + 58 + 26 = 194; height 194 + 194 + 32.
		expect(layout.rules.map(rule => rule.y)).toEqual([194, 304])
		expect(layout.height).toBe(420)
		expect(layout.width).toBe(800)
		expect(layout.texts.find(text => text.text === 'b')).toMatchObject({ x: 412, y: 248 })
		expect(layout.texts.find(text => text.text === 'c')).toMatchObject({ x: 32, y: 274 })
		expect(layout.texts.find(text => text.text === 'n')).toMatchObject({ y: 358, colour: 'muted', font: { size: 12 } })
		expect(layout.texts.find(text => text.text === '1')).toMatchObject({ x: 32, y: 164, colour: 'accent', font: { size: 28, weight: 600 } })
	})

	it('grows with a long node name', () => {
		const short = layoutReport(reportContent(data(), t), measure)
		const long = layoutReport(reportContent(data({ nodeName: 'x'.repeat(200) }), t), measure)
		expect(long.height - short.height).toBe(22 * 2)
		expect(long.texts.filter(text => text.font.size === 14 && text.colour === 'muted' && text.y < 200).length).toBe(3)
	})
})
