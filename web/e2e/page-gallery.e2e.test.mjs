// Every page in German and Japanese, at the window's default size and at a
// common laptop size, light and dark, with the real headless client
// connected through the stand-in core and LAN sharing on loopback; the
// overview and the LAN page also with a second page of the same client
// open beside them. A page with sections (settings, network, connections)
// is shown in each, and a page taller than the window at each scroll step;
// the subscriptions page holds a second subscription, not in use; the main
// dialogs of the pages are opened on top of them. Each
// picture is kept (QUENMOOR_SCREENSHOT_DIR/gallery) for a person to look at,
// and the test fails where a page is wider than the window, a button's or
// label's text is wider than its box or runs onto a second line, a text of
// the client's own is cut with an ellipsis (names from outside may be), an
// empty field's placeholder is cut, a message key shows instead of its
// text, or an English text is left where the language has its own.

import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, chooseLanguage, IMPORT_TIMEOUT_MS, launchBrowser, screenshot, startConnectedClient, STEP_TIMEOUT_MS, WEB_DIR,
	Workspace,
} from './support.mjs'

const LOCALES = ['de', 'ja']
const SIZES = [{ width: 980, height: 760 }, { width: 1280, height: 800 }]
const SCHEMES = ['light', 'dark']
const PAGES = ['home', 'nodes', 'sub', 'connections', 'logs', 'network', 'lan', 'settings', 'help']
// The control that switches a page between its sections.
const SECTIONS = {
	connections: '#connections-view button',
	network: '#network-sections button',
	settings: '.settings-page__categories button',
}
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
// buttons and tabs whose text is wider than their box or wraps, the
// client's own texts cut with an ellipsis, message keys and English texts
// in the page's text. `own` is the locale's texts.
async function problemsOf(page, leftovers, own) {
	const found = await page.evaluate(ownTexts => {
		const shown = element => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden'
		const wide = element => element.scrollWidth > element.clientWidth + 1
		const name = element => `${element.tagName.toLowerCase()}.${[...element.classList].join('.')} "${element.textContent.trim().slice(0, 60)}"`
		const labelled = [...document.querySelectorAll('.nav__label, button, [role="tab"], .segmented button')]
			.filter(element => element.textContent.trim() !== '' && shown(element))
		const boxes = labelled
			.filter(element => wide(element) && getComputedStyle(element).textOverflow !== 'ellipsis')
			.map(name)
		// A label run onto a second line: one of its texts has line boxes at
		// more than one height (a card's lines are texts of their own).
		const wraps = element => {
			const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT)
			for (let node = walker.nextNode(); node; node = walker.nextNode()) {
				const range = document.createRange()
				range.selectNodeContents(node)
				const tops = []
				for (const rect of range.getClientRects()) {
					if (rect.width > 0 && !tops.some(top => Math.abs(top - rect.top) < rect.height / 2)) {
						tops.push(rect.top)
					}
				}
				if (tops.length > 1) {
					return true
				}
			}
			return false
		}
		const wrapped = labelled.filter(wraps).map(name)
		// The client's own texts are written to fit; only names from outside
		// (nodes, devices, files) may be cut.
		const texts = new Set(ownTexts)
		const cutOwn = [...document.querySelectorAll('body *')]
			.filter(element => texts.has(element.textContent.trim())
				&& ![...element.children].some(child => child.textContent.trim() === element.textContent.trim()))
			.filter(element => getComputedStyle(element).textOverflow === 'ellipsis' && wide(element) && shown(element))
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
			wrapped,
			cutOwn,
			text: document.body.innerText,
		}
	}, own)
	const problems = []
	if (found.width > found.window) {
		problems.push(`${found.width} px wide in a ${found.window} px window`)
	}
	problems.push(...found.boxes.map(box => `text wider than its box: ${box}`),
		...found.wrapped.map(box => `text on two lines: ${box}`),
		...found.cutOwn.map(box => `own text cut: ${box}`), ...found.cut)
	for (const key of Object.keys(english)) {
		if (key.includes('.') && found.text.includes(key)) {
			problems.push(`message key on screen: ${key}`)
		}
	}
	for (const { key, text: leftover } of leftovers) {
		if (found.text.includes(leftover)) {
			problems.push(`English text (${key}): ${leftover}`)
		}
	}
	return problems
}

// The locale's own texts without placeholders, as they show on screen.
function ownTexts(locale) {
	return Object.values(table(locale)).filter(text => typeof text === 'string' && !text.includes('{') && text.trim() !== '')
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
		// A second subscription: the one not in use offers to be used.
		imported: endpoints => addSubscription(browser.page, 'Reserve', `${endpoints.baseUrls.https}/sub/clash.yaml?reserve=1`,
			IMPORT_TIMEOUT_MS, workspace),
	}))
})

// Pictures of the page area from its top to its end, a window's height
// (less a little overlap) at a time.
async function screenshotsDown(page, name) {
	const area = '.page-host__area'
	await page.$eval(area, element => {
		element.scrollTop = 0
	})
	for (let step = 0; step < 8; step++) {
		await page.waitForTimeout(50)
		await screenshot(page, `${name}-${step}`)
		const more = await page.$eval(area, element => {
			const before = element.scrollTop
			element.scrollTop += element.clientHeight - 60
			return element.scrollTop > before
		})
		if (!more) {
			break
		}
	}
	await page.$eval(area, element => {
		element.scrollTop = 0
	})
}

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

// The main dialogs: the page they open on, how a new user opens them (by
// their labels in `text`, the locale's table) and the dialog that opens.
const DIALOGS = [
	['add-subscription', 'sub', async page => {
		await page.click('#add-subscription-button')
	}],
	...['subscriptions.editInfoTitle', 'subscriptions.editTitle', 'subscriptions.editNodesTitle'].map(key => [key, 'sub', async (page, text) => {
		await page.click('[data-subscription="Daily"]', { button: 'right' })
		await page.getByRole('menuitem', { name: text[key], exact: true }).click()
	}]),
	['remove-confirmation', 'sub', async (page, text) => {
		await page.click('[data-subscription="Daily"]', { button: 'right' })
		await page.getByRole('menuitem', { name: text['subscriptions.removeSubscription'], exact: true }).click()
	}],
	['chain', 'nodes', async page => {
		await page.click('#chain-button')
	}],
	['rule-sets', 'connections', async (page, text) => {
		await page.locator(SECTIONS.connections).nth(2).click()
		await page.getByRole('button', { name: text['customRules.title'], exact: true }).click()
	}],
	['profile-rules', 'connections', async (page, text) => {
		await page.locator(SECTIONS.connections).nth(2).click()
		await page.getByRole('button', { name: text['rules.edit'], exact: true }).click()
	}],
	...['secnet.repairOpen', 'check.speedTest'].map(key => [key, 'network', async (page, text) => {
		await page.locator(SECTIONS.network).nth(1).click()
		await page.getByRole('button', { name: text[key], exact: true }).click()
	}]),
	...['lan.myQr', 'lan.manualConnect'].map(key => [key, 'lan', async (page, text) => {
		await page.getByRole('button', { name: text['lan.addDevice'], exact: true }).click()
		await page.getByRole('menuitem', { name: text[key], exact: true }).click()
	}]),
	['lan.settingsTitle', 'lan', async (page, text) => {
		await page.getByRole('button', { name: text['lan.settingsTitle'], exact: true }).click()
	}],
]

for (const locale of LOCALES) {
	test(`the main dialogs in ${locale}, both sizes and themes`, { timeout: 600_000 }, async () => {
		const { page, errors } = browser
		const text = table(locale)
		const leftovers = englishLeftovers(locale)
		const own = ownTexts(locale)
		const problems = []
		await page.setViewportSize(SIZES[0])
		await inTheme(page, 'light')
		await chooseLanguage(page, locale, dataDir, table(locale)['nav.overview'])
		for (const [name, key, open] of DIALOGS) {
			await openPage(page, key, locale)
			await open(page, text)
			await page.waitForSelector('dialog[open]', { timeout: STEP_TIMEOUT_MS })
			await page.waitForTimeout(300)
			for (const size of SIZES) {
				await page.setViewportSize(size)
				for (const scheme of SCHEMES) {
					await inTheme(page, scheme)
					await screenshot(page, `gallery/${locale}-dialog-${name}-${size.width}-${scheme}`)
					problems.push(...(await problemsOf(page, leftovers, own)).map(item => `${name} ${size.width} ${scheme}: ${item}`))
				}
			}
			await page.setViewportSize(SIZES[0])
			await inTheme(page, 'light')
			await page.keyboard.press('Escape')
			await page.waitForSelector('dialog[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
				.catch(() => page.waitForFunction(() => document.querySelector('dialog[open]') === null, null, { timeout: STEP_TIMEOUT_MS }))
		}
		assert.deepEqual(problems, [])
		assert.deepEqual(errors.filter(message => !message.includes('Failed to load resource')), [])
	})

	test(`every page in ${locale}, both sizes and themes, with a second page beside the overview and the LAN page`, { timeout: 600_000 }, async () => {
		const { page, context, errors } = browser
		const leftovers = englishLeftovers(locale)
		const own = ownTexts(locale)
		const problems = []
		await page.setViewportSize(SIZES[0])
		await inTheme(page, 'light')
		await chooseLanguage(page, locale, dataDir, table(locale)['nav.overview'])
		for (const key of PAGES) {
			await openPage(page, key, locale)
			const sections = SECTIONS[key] ? await page.$$eval(SECTIONS[key], buttons => buttons.length) : 1
			for (let section = 0; section < sections; section++) {
				if (SECTIONS[key]) {
					await page.locator(SECTIONS[key]).nth(section).click()
					await page.waitForTimeout(200)
				}
				const shown = SECTIONS[key] ? `${key}-${section}` : key
				for (const size of SIZES) {
					await page.setViewportSize(size)
					for (const scheme of SCHEMES) {
						await inTheme(page, scheme)
						await screenshotsDown(page, `gallery/${locale}-${shown}-${size.width}-${scheme}`)
						problems.push(...(await problemsOf(page, leftovers, own)).map(item => `${shown} ${size.width} ${scheme}: ${item}`))
					}
				}
				await page.setViewportSize(SIZES[0])
				await inTheme(page, 'light')
			}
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
							problems.push(...(await problemsOf(shown, leftovers, own)).map(item => `${key} (${which} of two) ${size.width} ${scheme}: ${item}`))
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
