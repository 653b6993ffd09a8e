import type { Message } from '../i18n/message'
import { maskIp } from './mask'
import { availabilityScore, connectionScore, figure, sampleStats } from './scores'
import { SERVICE_COUNT, SERVICES, serviceNameKey, statusLabel, type UnlockItem } from './services'

// The quality report image: what it says (every text already translated,
// the exit address always masked) and where each text goes. Drawing the
// laid-out texts on a canvas is the page's part.

export interface ReportPrivacyRow {
	label: Message
	tone: 'ok' | 'warn' | 'bad' | 'idle'
}

export interface ReportData {
	nodeName: string
	// The result's time in the interface locale, or '' when never run.
	checkedAt: string
	samples: (number | null)[]
	download: number | null
	upload: number | null
	services: UnlockItem[]
	exit: { ip: string, country: string, source: string, checkedAt: string } | null
	privacy: ReportPrivacyRow[]
}

export interface ReportSection {
	title: string
	columns: 1 | 2
	note?: boolean
	lines: string[]
}

export interface ReportContent {
	title: string
	subtitle: string
	metrics: Array<{ label: string, value: string }>
	sections: ReportSection[]
}

type Translate = (message: Message) => string

export function privacyWord(tone: ReportPrivacyRow['tone']): string {
	return tone === 'bad' ? 'quality.risk' : tone === 'ok' ? 'quality.observed' : 'quality.unconfirmed'
}

export function reportContent(data: ReportData, t: Translate): ReportContent {
	const stats = sampleStats(data.samples)
	const availability = availabilityScore(data.services)
	const score = connectionScore(data.samples)
	const latest = new Map(data.services.map(item => [item.serviceId, item.status]))
	const value = (text: string | undefined) => text === undefined || text === '' ? '—' : text
	const line = (key: string, text: string) => `${t(key)}: ${text}`
	return {
		title: `Quenmoor · ${t('quality.tab')}`,
		subtitle: `${data.nodeName} · ${data.checkedAt === '' ? t('check.notRun') : data.checkedAt}`,
		metrics: [
			{ label: t('quality.overall'), value: figure(score, '') },
			{ label: `${t('quality.availability')} (${availability.observed}/${SERVICE_COUNT})`, value: figure(availability.score, '') },
			{ label: t('speed.ping'), value: figure(stats.latency, ' ms') },
		],
		sections: [
			{
				title: t('quality.connection'),
				columns: 2,
				lines: [
					line('quality.jitter', figure(stats.jitter, ' ms')),
					line('quality.failure', figure(stats.failure, '%')),
					line('speed.download', figure(data.download, ' Mbps')),
					line('speed.upload', figure(data.upload, ' Mbps')),
				],
			},
			{
				title: t('quality.ipTitle'),
				columns: 1,
				lines: [
					`${t('check.exitIp')}: ${maskIp(data.exit?.ip)} · ${value(data.exit?.country)}`,
					`${t('quality.source')}: ${value(data.exit?.source)} · ${value(data.exit?.checkedAt)}`,
					line('quality.reputation', t('quality.unassessed')),
				],
			},
			{
				title: t('check.privacy'),
				columns: 1,
				lines: data.privacy.map(row => line2(t(row.label), t(privacyWord(row.tone)))),
			},
			{
				title: t('quality.availability'),
				columns: 2,
				lines: SERVICES.map(service => line2(t(serviceNameKey(service.id)), t(statusLabel(latest.get(service.id))))),
			},
			{ title: t('quality.method'), columns: 1, note: true, lines: [t('quality.scoreNote')] },
		],
	}
}

function line2(label: string, text: string): string {
	return `${label}: ${text}`
}

// -- layout

export const REPORT_WIDTH = 800
export const REPORT_SCALE = 2
const LINE = 22
const LEFT = 32
const FULL = 736

export type ReportColour = 'text' | 'muted' | 'accent'

export interface ReportFont {
	size: number
	weight: 400 | 600
}

export interface PlacedText {
	text: string
	x: number
	y: number
	font: ReportFont
	colour: ReportColour
}

export interface ReportLayout {
	width: number
	height: number
	texts: PlacedText[]
	rules: Array<{ x1: number, x2: number, y: number }>
}

export type Measure = (text: string, font: ReportFont) => number

// Where a line may break: after the blanks that follow a word, and around
// each Chinese, Japanese or Korean character, which stands alone.
const BREAK_UNITS = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3000-\u303f\uff00-\uffef]\s*|[^\s\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u3000-\u303f\uff00-\uffef]+\s*|\s+/gu

// Splits one unit wider than a line character by character (every line
// keeps at least one character).
function splitWide(unit: string, width: number, font: ReportFont, measure: Measure): string[] {
	const pieces: string[] = []
	let current = ''
	for (const char of unit) {
		if (current !== '' && measure(current + char, font) > width) {
			pieces.push(current)
			current = char
		} else {
			current += char
		}
	}
	pieces.push(current)
	return pieces
}

// Splits a text into lines no wider than `width`, between words (a word
// wider than a line is split where it must), with the blanks at a break
// dropped.
export function wrapText(text: string, width: number, font: ReportFont, measure: Measure): string[] {
	const lines: string[] = []
	let current = ''
	for (const unit of text.match(BREAK_UNITS) ?? []) {
		if (measure((current + unit).trimEnd(), font) <= width) {
			current += unit
			continue
		}
		if (current.trim() !== '') {
			lines.push(current.trimEnd())
		}
		const pieces = splitWide(unit.trimEnd(), width, font, measure)
		lines.push(...pieces.slice(0, -1))
		current = pieces[pieces.length - 1] + unit.slice(unit.trimEnd().length)
	}
	lines.push(current.trimEnd())
	return lines
}

export function layoutReport(content: ReportContent, measure: Measure): ReportLayout {
	const texts: PlacedText[] = []
	const rules: ReportLayout['rules'] = []
	const place = (lines: string[], x: number, y: number, font: ReportFont, colour: ReportColour) => {
		lines.forEach((text, i) => texts.push({ text, x, y: y + LINE * i, font, colour }))
	}
	const titleFont: ReportFont = { size: 24, weight: 600 }
	place(wrapText(content.title, FULL, titleFont, measure).slice(0, 1), LEFT, 48, titleFont, 'text')
	const subtitleFont: ReportFont = { size: 14, weight: 400 }
	const subtitle = wrapText(content.subtitle, FULL, subtitleFont, measure)
	place(subtitle, LEFT, 78, subtitleFont, 'muted')
	const metricsY = 104 + LINE * subtitle.length
	content.metrics.forEach((metric, i) => {
		const x = LEFT + 184 * i
		const labelFont: ReportFont = { size: 12, weight: 400 }
		const valueFont: ReportFont = { size: 28, weight: 600 }
		place(wrapText(metric.label, 170, labelFont, measure).slice(0, 1), x, metricsY, labelFont, 'muted')
		place(wrapText(metric.value, 170, valueFont, measure).slice(0, 1), x, metricsY + 38, valueFont, 'accent')
	})
	let y = 172 + LINE * subtitle.length
	for (const section of content.sections) {
		rules.push({ x1: LEFT, x2: 768, y })
		const sectionTitle: ReportFont = { size: 14, weight: 600 }
		place([section.title], LEFT, y + 28, sectionTitle, 'text')
		const font: ReportFont = { size: section.note ? 12 : 14, weight: 400 }
		const colour: ReportColour = section.note ? 'muted' : 'text'
		const wrapWidth = section.columns === 2 ? 350 : FULL
		let rowY = y + 54
		let rows = 0
		for (let i = 0; i < section.lines.length; i += section.columns) {
			const cells = section.lines.slice(i, i + section.columns).map(text => wrapText(text, wrapWidth, font, measure))
			cells.forEach((lines, column) => place(lines, column === 0 ? LEFT : 412, rowY, font, colour))
			const advance = LINE * Math.max(...cells.map(lines => lines.length)) + 4
			rowY += advance
			rows += advance
		}
		y += 58 + rows
	}
	return { width: REPORT_WIDTH, height: y + 32, texts, rules }
}
