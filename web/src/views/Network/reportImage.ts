import { layoutReport, REPORT_SCALE, type ReportColour, type ReportContent, type ReportFont } from '@/domain/quality/report'

// Draws the quality report on a canvas in the page's font and theme
// colours and encodes it as PNG bytes.

function cssFont(font: ReportFont, family: string): string {
	return `${font.weight} ${font.size}px ${family}`
}

export interface ReportImage {
	width: number
	height: number
	png: Uint8Array
}

export async function drawReport(content: ReportContent): Promise<ReportImage> {
	await document.fonts?.ready
	const root = getComputedStyle(document.documentElement)
	const family = getComputedStyle(document.body).fontFamily || 'sans-serif'
	const colour = (name: string, fallback: string) => root.getPropertyValue(name).trim() || fallback
	const colours: Record<ReportColour | 'bg' | 'line', string> = {
		bg: colour('--bg', '#ffffff'),
		text: colour('--text', '#202630'),
		muted: colour('--muted', '#626c7b'),
		accent: colour('--accent-text', '#2855d9'),
		line: colour('--line', '#e6e9ee'),
	}
	const canvas = document.createElement('canvas')
	const context = canvas.getContext('2d')
	if (context === null) {
		throw new Error('quality.exportFailed')
	}
	const measure = (text: string, font: ReportFont) => {
		context.font = cssFont(font, family)
		return context.measureText(text).width
	}
	const layout = layoutReport(content, measure)
	canvas.width = layout.width * REPORT_SCALE
	canvas.height = layout.height * REPORT_SCALE
	context.scale(REPORT_SCALE, REPORT_SCALE)
	context.fillStyle = colours.bg
	context.fillRect(0, 0, layout.width, layout.height)
	context.strokeStyle = colours.line
	context.lineWidth = 1
	for (const rule of layout.rules) {
		context.beginPath()
		context.moveTo(rule.x1, rule.y + 0.5)
		context.lineTo(rule.x2, rule.y + 0.5)
		context.stroke()
	}
	context.textBaseline = 'alphabetic'
	for (const text of layout.texts) {
		context.font = cssFont(text.font, family)
		context.fillStyle = colours[text.colour]
		context.fillText(text.text, text.x, text.y)
	}
	const blob = await new Promise<Blob | null>(resolve => canvas.toBlob(resolve, 'image/png'))
	if (blob === null) {
		throw new Error('quality.exportFailed')
	}
	return { width: canvas.width, height: canvas.height, png: new Uint8Array(await blob.arrayBuffer()) }
}
