// The application update against the real headless client, installed on its
// own in a temporary folder, and the endpoints server, which offers the
// next release of that same build as a signed package: while connected,
// "Check for updates" finds it, "Install update" downloads, verifies,
// swaps the folder and restarts the client by exec; the restarted client is
// the new version and connects again by itself. Before, the update card
// speaks German and Japanese at the smallest window: its switches and
// field in the language, a saved change said in it, nothing wider than the
// window.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { after, before, test } from 'node:test'

import {
	addSubscription,
	chooseLanguage,
	clientEnvironment,
	freeLoopbackPort,
	installClientCopy,
	launchBrowser,
	makeNextRelease,
	screenshot,
	startEndpoints,
	STEP_TIMEOUT_MS,
	USERS_PROXY,
	waitForValue,
	withTimeout,
	Workspace,
	writeProxyValues,
	ONE_NODE_CLASH,
	pathExists,
} from './support.mjs'

const CONNECT_TIMEOUT_MS = 60_000
const IMPORT_TIMEOUT_MS = 90_000
// Download, unpack and a fresh start of a sanitizer build on a loaded machine.
const RESTART_TIMEOUT_MS = 180_000
const MAIN_URL = /^main: (http:\/\/127\.0\.0\.1:\d+\/\S*#token=[0-9a-f]{64})$/

const workspace = new Workspace()
let browser
let client
let install
let nextVersion
let dataDir
const urls = []
const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)

async function connected(page) {
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
}

// The page addresses the client prints: the first start's, then the one of
// the start after the restart (same process, same output).
function nextUrl(count) {
	return withTimeout(new Promise(resolve => {
		const check = setInterval(() => {
			if (urls.length >= count) {
				clearInterval(check)
				resolve(urls[count - 1])
			}
		}, 50)
	}), RESTART_TIMEOUT_MS, `page address ${count}`, workspace)
}

before(async () => {
	install = await installClientCopy(workspace)
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), ONE_NODE_CLASH)
	nextVersion = await makeNextRelease(workspace, install.installed, install.version, fixtures)
	const endpoints = await startEndpoints(workspace, fixtures)
	// The configured manifest offers the next version; the server signs its
	// package, and names its key in the endpoints file.
	const record = JSON.parse(await readFile(endpoints.endpointsFile, 'utf8'))
	record.updateManifestUrl = `${endpoints.baseUrls.https}/releases/latest/download/latest.json?version=${nextVersion}`
	const endpointsFile = path.join(await workspace.dir('quenmoor-e2e-update-'), 'endpoints.json')
	await writeFile(endpointsFile, JSON.stringify(record))
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const environment = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	dataDir = environment.dataDir
	await writeFile(path.join(environment.dataDir, 'network-settings.json'),
		JSON.stringify({ proxyPort: await freeLoopbackPort(), allowLan: false }))
	client = workspace.spawn(install.executable, ['--headless'], environment.env, { readStdout: true })
	createInterface({ input: client.stdout }).on('line', line => {
		workspace.keep(`${line}\n`)
		const match = MAIN_URL.exec(line)
		if (match) {
			urls.push(match[1])
		}
	})
	browser = await launchBrowser(workspace)
	await browser.page.goto(await nextUrl(1))
	await addSubscription(browser.page, 'Daily', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

// What of the update card does not fit: the page wider than the window,
// the card past it, a row's or button's text wider than its box.
function cardMisfits(card) {
	return card.evaluate(element => {
		const problems = []
		const box = element.getBoundingClientRect()
		if (document.documentElement.scrollWidth > innerWidth) {
			problems.push(`the page is ${document.documentElement.scrollWidth} px wide in ${innerWidth} px`)
		}
		if (box.right > innerWidth) {
			problems.push(`the card reaches ${box.right} px in ${innerWidth} px`)
		}
		for (const item of element.querySelectorAll('h3, label, button, p, span')) {
			if (item.scrollWidth > item.clientWidth + 1 && getComputedStyle(item).textOverflow !== 'ellipsis') {
				problems.push(`text wider than its box: ${item.tagName.toLowerCase()} "${item.textContent.trim().slice(0, 50)}"`)
			}
		}
		return problems
	})
}

test('the update card speaks German and Japanese and fits the smallest window', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await page.setViewportSize({ width: 900, height: 640 })
	try {
		for (const locale of ['de', 'ja']) {
			const text = await table(locale)
			await chooseLanguage(page, locale, dataDir, text['nav.overview'])
			await page.click(`.settings-page__categories button:has-text("${text['settings.categoryUpdates']}")`)
			const card = page.locator('.settings-card', { has: page.getByRole('heading', { name: text['settings.appUpdates'], exact: true }) })
			await card.getByRole('spinbutton', { name: text['updates.interval'] }).waitFor({ timeout: STEP_TIMEOUT_MS })
			// A change through the proxy and back, each saved and said so.
			const proxy = card.getByRole('switch', { name: text['updates.proxy'], exact: true })
			const stored = async () => JSON.parse(await readFile(path.join(dataDir, 'velmora-settings.json'), 'utf8')).appUpdateSettings?.viaProxy
			for (const wanted of [true, false]) {
				await proxy.click()
				await waitForValue(stored, value => value === wanted, `the update checks through the proxy ${wanted}`)
				await card.getByRole('status').getByText(text['updates.saved'], { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS })
			}
			assert.equal(await card.getByRole('switch', { name: text['updates.automatic'], exact: true }).count(), 1)
			assert.deepEqual(await cardMisfits(card), [], `${locale} at 900×640`)
			await screenshot(page, `update-card-${locale}-900`)
		}
	} finally {
		await chooseLanguage(page, 'en', dataDir, (await table('en'))['nav.overview'])
		await page.setViewportSize({ width: 980, height: 760 })
	}
	assert.deepEqual(errors, [])
})

test('an offered release installs, restarts the client as the new version and connects again', { timeout: 420_000 }, async () => {
	const { page } = browser
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await connected(page)

	await page.click('[data-page="settings"]')
	await page.click('.settings-page__categories button:has-text("Updates")')
	await page.click('.settings-card button:has-text("Check for updates")')
	const offer = page.locator('.update-offer')
	await offer.waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.match(await offer.textContent(), new RegExp(`Update available: ${nextVersion.replace(/\./g, '\\.')}`))
	await screenshot(page, 'update-offered')
	await offer.locator('button:has-text("Install update")').click()
	await page.click('dialog[open] [data-confirm]')

	// The restart prints the new start's address; the old page's bridge is gone.
	const url = await nextUrl(2).catch(async error => {
		await screenshot(page, 'update-not-restarted').catch(() => undefined)
		const card = await page.locator('.settings-card').textContent({ timeout: 1_000 }).catch(() => '(page gone)')
		error.message = `${error.message}\nthe update card showed: ${card}`
		throw error
	})
	assert.equal(client.exitCode, null, 'the client replaced itself instead of ending')
	assert.equal(await pathExists(`${install.installed}.previous/quenmoor`), true, 'the previous client is kept')
	await page.goto(url)
	await page.click('[data-page="home"]')
	await connected(page)

	await page.click('[data-page="settings"]')
	await page.click('.settings-page__categories button:has-text("About")')
	await page.waitForFunction(version => document.body.textContent.includes(`Current version ${version}`), nextVersion,
		{ timeout: STEP_TIMEOUT_MS })
	await screenshot(page, 'update-installed')
	assert.doesNotMatch(workspace.output, /update installation failed|restart failed/)
})
