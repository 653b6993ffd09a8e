// Every page in German and Japanese, at the window's default size and at a
// common laptop size, light and dark, with the real headless client
// connected through the stand-in core and LAN sharing on loopback; the
// overview and the LAN page also with a second page of the same client
// open beside them. Each picture is kept (QUENMOOR_SCREENSHOT_DIR/gallery)
// for a person to look at, and the test fails where a page is wider than
// the window, a button's or label's text is wider than its box, an empty
// field's placeholder is cut, a message key shows instead of its text, or
// an English text is left where the language has its own.

import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	chooseLanguage, launchBrowser, screenshot, startConnectedClient, STEP_TIMEOUT_MS, WEB_DIR, Workspace,
} from './support.mjs'

const LOCALES = ['de', 'ja']
const SIZES = [{ width: 980, height: 760 }, { width: 1280, height: 800 }]
const SCHEMES = ['light', 'dark']
const PAGES = ['home', 'nodes', 'sub', 'connections', 'logs', 'network', 'lan', 'settings', 'help']
const workspace = new Workspace()
let browser
let url = ''
let dataDir = ''

const table = locale => JSON.parse(readFileSync(path.join(WEB_DIR, 'src/i18n/lang', `${locale}.json`), 'utf8'))
const english = table('en')

// English texts a translated page must not show: whole sentences and
// phrases of the English table that the locale writes otherwise (short
// words such as "OK" or a brand name may be the same in both).
function englishLeftovers(locale) {
	const own = table(locale)
	return Object.entries(english)
		.filter(([key, text]) => typeof text === 'string' && !text.includes('{') && text.length >= 12 && text.includes(' ')
			&& own[key] !== undefined && own[key] !== text)
		.map(([key, text]) => ({ key, text }))
}

// What is wrong on the page as shown: sideways scrolling, sidebar labels,
// buttons and tabs whose text is wider than their box, message keys and
// English texts in the page's text.
async function problemsOf(page, leftovers) {
	const found = await page.evaluate(() => {
		const shown = element => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden'
		const wide = element => element.scrollWidth > element.clientWidth + 1
		const name = element => `${element.tagName.toLowerCase()}.${[...element.classList].join('.')} "${element.textContent.trim().slice(0, 60)}"`
		const boxes = [...document.querySelectorAll('.nav__label, button, [role="tab"], .segmented button')]
			.filter(element => element.textContent.trim() !== '' && shown(element) && wide(element))
			.filter(element => getComputedStyle(element).textOverflow !== 'ellipsis')
			.map(name)
		// An empty field whose placeholder is cut: the text is measured in
		// the field's own font against the room inside its padding.
		const canvas = document.createElement('canvas').getContext('2d')
		const cut = [...document.querySelectorAll('input[placeholder]')]
			.filter(input => input.value === '' && input.placeholder !== '' && shown(input))
			.filter(input => {
				const style = getComputedStyle(input)
				canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
				const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
				return canvas.measureText(input.placeholder).width > room + 1
			})
			.map(input => `placeholder cut: "${input.placeholder}"`)
		return {
			cut,
			width: document.documentElement.scrollWidth,
			window: innerWidth,
			boxes,
			text: document.body.innerText,
		}
	})
	const problems = []
	if (found.width > found.window) {
		problems.push(`${found.width} px wide in a ${found.window} px window`)
	}
	problems.push(...found.boxes.map(box => `text wider than its box: ${box}`), ...found.cut)
	for (const key of Object.keys(english)) {
		if (key.includes('.') && found.text.includes(key)) {
			problems.push(`message key on screen: ${key}`)
		}
	}
	for (const { key, text } of leftovers) {
		if (found.text.includes(text)) {
			problems.push(`English text (${key}): ${text}`)
		}
	}
	return problems
}

async function inTheme(page, scheme) {
	await page.emulateMedia({ colorScheme: scheme })
	await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
}

async function openPage(page, key, locale) {
	if (key === 'help') {
		await openPage(page, 'settings', locale)
		await page.getByRole('button', { name: table(locale)['settings.about'], exact: true }).click()
		await page.getByRole('button', { name: table(locale)['settings.viewHelp'] }).click()
		await page.waitForSelector('.help details[data-article]')
		return
	}
	await page.click(`[data-page="${key}"]`)
	await page.waitForSelector(`[data-page="${key}"][aria-current="page"]`)
	// The page's chunk loads when first shown; its texts settle after.
	await page.waitForFunction(() => document.querySelector('.page-host__area')?.children.length > 0)
	await page.waitForTimeout(400)
}


before(async () => {
	browser = await launchBrowser(workspace)
	;({ url, dataDir } = await startConnectedClient(workspace, browser.page, {
		prepare: env => {
			env.QUENMOOR_LAN_LOOPBACK = '1'
		},
	}))
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

for (const locale of LOCALES) {
	test(`every page in ${locale}, both sizes and themes, with a second page beside the overview and the LAN page`, { timeout: 600_000 }, async () => {
		const { page, context, errors } = browser
		const leftovers = englishLeftovers(locale)
		const problems = []
		await page.setViewportSize(SIZES[0])
		await inTheme(page, 'light')
		await chooseLanguage(page, locale, dataDir, table(locale)['nav.overview'])
		for (const key of PAGES) {
			await openPage(page, key, locale)
			for (const size of SIZES) {
				await page.setViewportSize(size)
				for (const scheme of SCHEMES) {
					await inTheme(page, scheme)
					await screenshot(page, `gallery/${locale}-${key}-${size.width}-${scheme}`)
					problems.push(...(await problemsOf(page, leftovers)).map(item => `${key} ${size.width} ${scheme}: ${item}`))
				}
			}
			await page.setViewportSize(SIZES[0])
			await inTheme(page, 'light')
		}

		// A second page of the same client, on the same pages.
		const second = await context.newPage()
		second.on('pageerror', error => errors.push(error.message))
		second.on('console', message => {
			if (message.type() === 'error') {
				errors.push(message.text())
			}
		})
		try {
			await second.goto(url)
			await second.waitForSelector(`[data-page="home"] .nav__label:text-is("${table(locale)['nav.overview']}")`, { timeout: STEP_TIMEOUT_MS })
			for (const key of ['home', 'lan']) {
				await openPage(page, key, locale)
				await openPage(second, key, locale)
				for (const size of SIZES) {
					for (const scheme of SCHEMES) {
						for (const [which, shown] of [['first', page], ['second', second]]) {
							await shown.setViewportSize(size)
							await inTheme(shown, scheme)
							await screenshot(shown, `gallery/${locale}-${key}-two-pages-${which}-${size.width}-${scheme}`)
							problems.push(...(await problemsOf(shown, leftovers)).map(item => `${key} (${which} of two) ${size.width} ${scheme}: ${item}`))
						}
					}
				}
			}
		} finally {
			await second.close()
		}
		await page.setViewportSize(SIZES[0])
		await inTheme(page, 'light')
		assert.deepEqual(problems, [])
		assert.deepEqual(errors.filter(text => !text.includes('Failed to load resource')), [])
	})
}
