// Two pages of one headless client from its first start, as a person with
// the window and a browser tab has them: an import, an activation, a
// settings save, a connect, a node switch and a language change made in
// one page each reach the other within 3 s without a reload; a page that
// missed the other's switch is refused when it presses Connect, says so and
// catches up, and no core starts for what it showed; both pages name the
// node the core's configuration really runs (the stand-in core's record).

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription,
	confirmDialog as confirm,
	clientEnvironment,
	CONNECT_TIMEOUT_MS,
	freeLoopbackPort,
	IMPORT_TIMEOUT_MS,
	launchBrowser,
	screenshot,
	startClient,
	startEndpoints,
	STEP_TIMEOUT_MS,
	USERS_PROXY,
	waitForValue,
	Workspace,
	writeProxyValues,
} from './support.mjs'

// What "reaches the other page" must take at most.
const FOLLOW_MS = 3_000

function clash(group, names) {
	return [
		'proxies:',
		...names.map((name, i) => `  - {name: "${name}", type: ss, server: 127.0.0.1, port: ${8388 + i}, cipher: aes-128-gcm, password: secret}`),
		'proxy-groups:',
		`  - {name: ${group}, type: select, proxies: [${names.map(name => `"${name}"`).join(', ')}]}`,
		'rules:',
		`  - MATCH,${group}`,
		'',
	].join('\n')
}

const workspace = new Workspace()
let browser
let first
let second
let client
let baseUrl
let dataDir
let coreRecord
// While set, the second page hears none of the native side's state
// announcements: a page that missed them.
let holdAnnouncements = false

async function openSecondPage(url) {
	const page = await browser.context.newPage()
	page.on('pageerror', error => browser.errors.push(error.message))
	await page.routeWebSocket(/\/ipc$/, socket => {
		const server = socket.connectToServer()
		socket.onMessage(message => server.send(message))
		server.onMessage(message => {
			if (holdAnnouncements && typeof message === 'string' && message.includes('"event":"state://')) {
				return
			}
			socket.send(message)
		})
	})
	await page.goto(url)
	return page
}

const text = (page, selector) => page.evaluate(query => document.querySelector(query)?.textContent?.trim() ?? '', selector)

// Waits (at most `ms`) until `selector`'s text in `page` is `expected`.
async function showsText(page, selector, expected, ms = FOLLOW_MS) {
	await page.waitForFunction(([query, want]) => document.querySelector(query)?.textContent?.trim() === want,
		[selector, expected], { timeout: ms })
}

// The stand-in core's record: every start with the configuration it read,
// and every request to its controller.
async function coreEvents() {
	const lines = (await readFile(coreRecord, 'utf8').catch(() => '')).split('\n').filter(line => line.trim() !== '')
	return lines.map(line => JSON.parse(line))
}

async function coreStarts() {
	return (await coreEvents()).filter(event => event.event === 'start' && event.mode === 'run')
}

// The node the running core uses for ordinary traffic: from the route's
// first rule that matches everything (else its final outbound) down
// through the selectors, each at the member its last switch chose (the
// controller's PUT /proxies/<group>) or else at its default.
async function nodeTheCoreRuns() {
	const events = await coreEvents()
	const lastStart = events.findLastIndex(event => event.event === 'start' && event.mode === 'run')
	assert.ok(lastStart >= 0, 'the core was started')
	const config = JSON.parse(events[lastStart].config)
	const chosen = new Map()
	for (const event of events.slice(lastStart + 1)) {
		if (event.event === 'request' && event.method === 'PUT' && event.path.startsWith('/proxies/')) {
			chosen.set(decodeURIComponent(event.path.slice('/proxies/'.length)), JSON.parse(event.body).name)
		}
	}
	const byTag = new Map(config.outbounds.map(outbound => [outbound.tag, outbound]))
	const catchAll = config.route.rules?.find(rule => Object.keys(rule).every(key => key === 'outbound' || (key === 'action' && rule.action === 'route')))
	let current = byTag.get(catchAll?.outbound ?? config.route.final)
	for (let steps = 0; current && current.type === 'selector' && steps < 16; steps++) {
		current = byTag.get(chosen.get(current.tag) ?? current.default ?? current.outbounds[0])
	}
	return current?.tag
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'daily.yaml'), clash('Proxy', ['Tokyo 01', 'Osaka 02']))
	await writeFile(path.join(fixtures, 'third.yaml'), clash('Europe', ['Paris 09', 'Berlin 10']))
	const endpoints = await startEndpoints(workspace, fixtures)
	baseUrl = endpoints.baseUrls.https
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	coreRecord = path.join(await workspace.dir('quenmoor-e2e-core-'), 'record.jsonl')
	const environment = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
		QUENMOOR_CORE_RECORD: coreRecord,
	})
	dataDir = environment.dataDir
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort: await freeLoopbackPort(), allowLan: false }))
	client = await startClient(workspace, environment.env)
	browser = await launchBrowser(workspace)
	first = browser.page
	await first.goto(client.url)
	second = await openSecondPage(client.url)
	for (const page of [first, second]) {
		await page.waitForSelector('#connect-toggle', { timeout: STEP_TIMEOUT_MS })
	}
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('imports and activations in one page reach the other at once', { timeout: 240_000 }, async () => {
	// The first page stays on the overview; the second imports.
	await addSubscription(second, 'Daily', `${baseUrl}/sub/daily.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await showsText(first, '#current-node', 'Tokyo 01')

	await addSubscription(second, 'Third', `${baseUrl}/sub/third.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await showsText(first, '#current-node', 'Paris 09')
	await first.click('[data-page="sub"]')
	await first.waitForSelector('[data-subscription="Daily"]', { timeout: FOLLOW_MS })
	await showsText(first, '[data-subscription="Third"] .sub-card__badge', 'Selected')

	// The first page activates Daily again: the second follows.
	await first.locator('[data-subscription="Daily"]').getByRole('button', { name: 'Use this subscription' }).click()
	await showsText(first, '[data-subscription="Daily"] .sub-card__badge', 'Selected', STEP_TIMEOUT_MS)
	await showsText(second, '[data-subscription="Daily"] .sub-card__badge', 'Selected')
	assert.equal(await second.locator('[data-subscription="Third"] .sub-card__badge').count(), 0)

	// The same subscription once more offers to update its card.
	await second.click('#add-subscription-button')
	await second.fill('#add-subscription input[name="name"]', 'Daily')
	await second.fill('#add-subscription input[name="url"]', `${baseUrl}/sub/daily.yaml`)
	await second.click('#add-subscription button[type="submit"]')
	await second.waitForSelector('dialog[open]:has-text("Already in your list")', { timeout: STEP_TIMEOUT_MS })
	await confirm(second)
	await second.waitForSelector('#add-subscription[open]', { state: 'detached', timeout: IMPORT_TIMEOUT_MS })
	assert.equal(await second.locator('[data-subscription="Daily"]').count(), 1)
	assert.equal(await first.locator('[data-subscription="Daily"]').count(), 1)
	assert.deepEqual(await coreStarts(), [], 'nothing connected yet')
	assert.deepEqual(browser.errors, [])
})

test('a settings save in one page shows in the other\'s form', { timeout: 120_000 }, async () => {
	for (const page of [first, second]) {
		await page.click('[data-page="settings"]')
		await page.click('.settings-page__categories button:has-text("Network")')
	}
	const port = await freeLoopbackPort()
	await first.getByRole('textbox', { name: 'Proxy port', exact: true }).fill(String(port))
	await first.click('button:has-text("Save network settings")')
	await confirm(first)
	await waitForValue(async () => JSON.parse(await readFile(path.join(dataDir, 'network-settings.json'), 'utf8')),
		saved => saved.proxyPort === port, 'the saved network settings')
	await second.waitForFunction(want => document.querySelector('input[aria-label="Proxy port"]')?.value === want, String(port),
		{ timeout: FOLLOW_MS })
})

test('a page that missed the other\'s switch starts nothing when it connects, says so and catches up', { timeout: 180_000 }, async () => {
	for (const page of [first, second]) {
		await page.click('[data-page="home"]')
	}
	await showsText(second, '#current-node', 'Tokyo 01')
	holdAnnouncements = true
	await first.click('[data-page="sub"]')
	await first.locator('[data-subscription="Third"]').getByRole('button', { name: 'Use this subscription' }).click()
	await showsText(first, '[data-subscription="Third"] .sub-card__badge', 'Selected', STEP_TIMEOUT_MS)
	// The second page still shows what it had.
	await new Promise(resolve => setTimeout(resolve, 500))
	assert.equal(await text(second, '#current-node'), 'Tokyo 01')

	await second.click('#connect-toggle')
	await second.waitForFunction(() => document.body.textContent?.includes('Another window changed this in the meantime'), null,
		{ timeout: STEP_TIMEOUT_MS })
	// It reads what it missed though it still hears nothing, and the
	// refusal stays to be read.
	await showsText(second, '#current-node', 'Paris 09', FOLLOW_MS)
	await new Promise(resolve => setTimeout(resolve, 500))
	assert.match(await second.textContent('body'), /Another window changed this in the meantime/)
	assert.notEqual(await text(second, '#connection-title'), 'Connected')
	assert.deepEqual(await coreStarts(), [], 'no core started for what the page showed')
	await screenshot(second, 'shared-state-refused-connect')
	holdAnnouncements = false
})

test('a connect and a node switch in one page reach the other, and both name what the core runs', { timeout: 180_000 }, async () => {
	await first.click('[data-page="home"]')
	await first.click('#connect-toggle')
	await showsText(first, '#connection-title', 'Connected', CONNECT_TIMEOUT_MS)
	await showsText(second, '#connection-title', 'Connected')
	const running = await nodeTheCoreRuns()
	assert.equal(running, 'Paris 09')
	for (const page of [first, second]) {
		await showsText(page, '#current-node', running)
	}

	await second.click('[data-page="nodes"]')
	await second.click('.node-card[data-node="Berlin 10"]')
	await second.click('[data-page="home"]')
	await showsText(second, '#current-node', 'Berlin 10', STEP_TIMEOUT_MS)
	await showsText(first, '#current-node', 'Berlin 10')
	assert.equal(await waitForValue(nodeTheCoreRuns, node => node === 'Berlin 10', 'the core running the chosen node'), 'Berlin 10')

	await first.click('[data-page="sub"]')
	await showsText(first, '[data-subscription="Third"] .sub-card__badge', 'In use')
	assert.equal(await first.locator('[data-subscription="Daily"] .sub-card__badge').count(), 0)
	await screenshot(second, 'shared-state-connected')
	assert.deepEqual(browser.errors, [])
})

test('a language change in one page reaches the other', { timeout: 60_000 }, async () => {
	await first.click('[data-page="settings"]')
	await first.click('.settings-page__categories button:has-text("General")')
	await first.getByRole('combobox', { name: 'Interface language' }).click()
	await first.getByRole('option', { name: 'Deutsch' }).click()
	await first.waitForFunction(() => document.querySelector('[data-page="settings"]')?.textContent?.includes('Einstellungen'), null,
		{ timeout: STEP_TIMEOUT_MS })
	await second.waitForFunction(() => document.querySelector('[data-page="settings"]')?.textContent?.includes('Einstellungen'), null,
		{ timeout: FOLLOW_MS })
	await screenshot(second, 'shared-state-german')

	await first.getByRole('combobox', { name: 'Sprache der Oberfläche' }).click()
	await first.getByRole('option', { name: 'English' }).click()
	await second.waitForFunction(() => document.querySelector('[data-page="settings"]')?.textContent?.includes('Settings'), null,
		{ timeout: FOLLOW_MS })
	assert.deepEqual(browser.errors, [])
})
