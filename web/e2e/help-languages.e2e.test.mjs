// The help page and the seven languages with the real headless client: the
// help page opens from the tray's Help entry (its menu click reaches the page
// as the event "tray://action", fed here into the page's own bridge socket,
// since a headless run has no tray) and from the settings page's button,
// searches titles and bodies, filters by topic and goes back to settings.
// Then every language is chosen in turn and the overview, nodes, settings and
// help pages are taken in each, failing where a sidebar label or a button's
// text is wider than its box; the help articles read in Chinese for the
// Chinese interface and in English for every other.

import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, chooseLanguage, clientEnvironment, launchBrowser, screenshot, startClient, startEndpoints, WEB_DIR, Workspace,
} from './support.mjs'

const TEST_TIMEOUT_MS = 120_000
const IMPORT_TIMEOUT_MS = 90_000
const LOCALES = ['en', 'zh-CN', 'ja', 'ko', 'de', 'fr', 'ru']
const workspace = new Workspace()
let browser
let dataDir
let trayAction = () => {
	throw new Error('the page has no bridge socket yet')
}

// The tray's Help entry. A page listens for the tray only once it has
// started, a moment after it shows its labels: the entry is chosen again
// until the help page is there, as a user would click it again.
async function helpFromTray(page) {
	for (const deadline = Date.now() + 30_000; ;) {
		trayAction('help')
		try {
			await page.waitForSelector('.help details[data-article="webrtc"] summary', { timeout: 2000 })
			return
		} catch (error) {
			if (Date.now() > deadline) {
				throw error
			}
		}
	}
}

const table = locale => JSON.parse(readFileSync(path.join(WEB_DIR, 'src/i18n/lang', `${locale}.json`), 'utf8'))
const articles = page => page.$$eval('.help details[data-article]', items => items.map(item => item.dataset.article))
const countLine = page => page.$eval('.help__count', line => line.textContent.replace(/\s+/g, ' ').trim())

function clashDocument() {
	return [
		'proxies:',
		'  - {name: "Hong Kong 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'  - {name: "Frankfurt 02", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
		'proxy-groups:',
		'  - {name: Proxy, type: select, proxies: ["Hong Kong 01", "Frankfurt 02"]}',
		'rules:',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

// The sidebar labels and the visible buttons whose text is wider than their
// box (a pixel of rounding allowed).
function overflowing(page) {
	return page.evaluate(() => {
		const shown = element => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden'
		const wide = element => element.scrollWidth > element.clientWidth + 1
		const name = element => `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ''}.${[...element.classList].join('.')} "${element.textContent.trim()}"`
		const labels = [...document.querySelectorAll('.nav__label')]
		const buttons = [...document.querySelectorAll('button')].filter(button => button.textContent.trim() !== '')
		return [...labels, ...buttons].filter(element => shown(element) && wide(element)).map(name)
	})
}

async function openPage(page, key) {
	await page.click(`[data-page="${key}"]`)
	await page.waitForSelector(`[data-page="${key}"][aria-current="page"]`)
	// The page's chunk loads when first shown; its texts settle after.
	await page.waitForFunction(() => document.querySelector('.page-host__area')?.children.length > 0)
	await page.waitForTimeout(300)
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)
	const { env, dataDir: folder } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	})
	dataDir = folder
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	const { page } = browser
	// Everything passes through to the client; the test only adds the event
	// frame the native tray sends on a menu click.
	await page.routeWebSocket(/\/ipc$/, socket => {
		socket.connectToServer()
		trayAction = action => socket.send(JSON.stringify({ event: 'tray://action', payload: action }))
	})
	await page.emulateMedia({ colorScheme: 'light' })
	await page.goto(url)
	await addSubscription(page, 'Everyday', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('the tray\'s Help entry opens the help page; search, topic and the way back to settings', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await openPage(page, 'home')
	await helpFromTray(page)
	// The help page has no sidebar entry: the settings entry is marked.
	assert.equal(await page.$eval('[data-page="settings"]', item => item.classList.contains('nav__item--current')), true)
	assert.equal((await articles(page)).length, 12)
	assert.equal(await countLine(page), '12 articles')
	await screenshot(page, 'help-en')

	await page.getByLabel('Search', { exact: true }).fill('tun')
	await page.waitForFunction(() => document.querySelectorAll('.help details[data-article]').length === 4)
	assert.deepEqual(await articles(page), ['webrtc', 'runtime-logs', 'mode', 'tun'])
	await page.getByLabel('Search', { exact: true }).fill('')

	await page.getByRole('button', { name: 'Subscriptions & nodes' }).click()
	assert.equal(await page.getByRole('button', { name: 'Subscriptions & nodes' }).getAttribute('aria-pressed'), 'true')
	assert.deepEqual(await articles(page), ['start', 'refresh', 'latency'])
	await page.getByLabel('Search', { exact: true }).fill('pkexec')
	await page.waitForFunction(() => document.querySelectorAll('.help details[data-article]').length === 0)
	assert.equal(await countLine(page), '0 articles No matching articles')
	await page.getByRole('button', { name: 'All', exact: true }).click()
	assert.deepEqual(await articles(page), ['tun'])
	await page.click('.help details[data-article="tun"] summary')
	assert.match(await page.textContent('.help details[data-article="tun"]'), /pkexec/)
	await screenshot(page, 'help-en-searched')

	await page.getByRole('button', { name: 'Back to settings' }).click()
	await page.waitForSelector('[data-page="settings"][aria-current="page"]')
	assert.equal(await page.$('.help'), null)
	assert.deepEqual(errors, [])
})

// The settings page's About category offers the way to the help page.
test('the settings page\'s "View help" button opens the help page', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await openPage(page, 'settings')
	await page.getByRole('button', { name: 'About', exact: true }).click()
	const button = page.getByRole('button', { name: 'View help' })
	await button.click()
	await page.waitForSelector('.help details[data-article]')
	assert.equal((await articles(page)).length, 12)
	await page.getByRole('button', { name: 'Back to settings' }).click()
	await page.waitForSelector('[data-page="settings"][aria-current="page"]')
	assert.deepEqual(errors, [])
})

test('every language: overview, nodes, settings and help fit their labels and buttons, the exit refresh says how often in its words; help in English but for Chinese', { timeout: LOCALES.length * 60_000 }, async () => {
	const { page, errors } = browser
	const problems = []
	for (const locale of LOCALES) {
		// The interface language is the client's setting, chosen on the
		// settings page and read back on load.
		await chooseLanguage(page, locale, dataDir, table(locale)['nav.overview'])
		for (const key of ['home', 'nodes', 'settings']) {
			await openPage(page, key)
			if (key === 'home') {
				// The exit address's refresh says how often in the page's
				// words, with no English unit after the figure.
				const texts = table(locale)
				const every = (await page.getByTitle(texts['exit.autoRefreshIp'], { exact: true }).innerText()).trim()
				assert.equal(every, texts['exit.autoRefreshEvery']?.replace('{minutes}', '5'), locale)
			}
			await screenshot(page, `lang-${locale}-${key}`)
			problems.push(...(await overflowing(page)).map(item => `${locale} ${key}: ${item}`))
		}
		// The help articles exist in English and Chinese: the Chinese
		// interface reads them in Chinese, every other one in English.
		await helpFromTray(page)
		assert.equal((await page.textContent('.help details[data-article="webrtc"] summary')).trim(),
			locale === 'zh-CN' ? 'WebRTC 检测显示本地 IP 怎么办？' : 'Why does WebRTC show my local public IP?', locale)
		await screenshot(page, `lang-${locale}-help`)
		problems.push(...(await overflowing(page)).map(item => `${locale} help: ${item}`))
		if (locale !== 'en') {
			// No English sidebar label is left in another language (Chinese,
			// Japanese, Korean and Russian share none with it).
			const labels = await page.$$eval('.nav__label', items => items.map(item => item.textContent.trim()))
			const english = table('en')
			const left = Object.keys(english).filter(key => key.startsWith('nav.') && labels.includes(english[key]) && english[key] !== table(locale)[key])
			assert.deepEqual(left, [], locale)
		}
	}
	assert.deepEqual(problems, [])
	assert.deepEqual(errors, [])
})
