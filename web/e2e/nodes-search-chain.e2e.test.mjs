// The nodes page as a newcomer meets it, with the real headless client: the
// search finds nodes by the region their cards show (badge or country name),
// and the proxy chain's Add list stays inside its dialog with a long node
// name, at both window sizes, where every entry can be chosen. On the
// overview, "Chain" with no chain made yet opens the chain dialog; a chain
// the subscription's rules pass by says so there, with Global routing as the
// way that makes it carry the traffic.

import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, clientEnvironment, launchBrowser, screenshot, startClient, startEndpoints, STEP_TIMEOUT_MS, Workspace,
} from './support.mjs'

const TEST_TIMEOUT_MS = 90_000
const IMPORT_TIMEOUT_MS = 90_000
const LONG_NAME = 'Premium relay with a remarkably long name that some providers give their nodes 03'
const SIZES = [{ width: 980, height: 760 }, { width: 1280, height: 800 }]
const workspace = new Workspace()
let browser

function clashDocument() {
	return [
		'proxies:',
		'  - {name: "🇯🇵 Osaka 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'  - {name: "Frankfurt 02", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
		`  - {name: "${LONG_NAME}", type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: secret}`,
		'proxy-groups:',
		`  - {name: Proxy, type: url-test, url: "http://www.gstatic.com/generate_204", interval: 300, proxies: ["🇯🇵 Osaka 01", "Frankfurt 02", "${LONG_NAME}"]}`,
		'rules:',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

const shownNodes = page => page.$$eval('.node-card[data-node]', cards => cards.map(card => card.getAttribute('data-node')))

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)
	const { env } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	})
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
	await addSubscription(browser.page, 'Regions', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('the search finds nodes by the region badge and the country name the cards show', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node="Frankfurt 02"]')
	const badge = id => page.$eval(`.node-card[data-node="${id}"] .node-card__badge`, element => element.textContent.trim())
	assert.equal(await badge('🇯🇵 Osaka 01'), 'JP')
	assert.equal(await badge('Frankfurt 02'), 'DE')
	for (const [query, expected] of [['JP', ['🇯🇵 Osaka 01']], ['Japan', ['🇯🇵 Osaka 01']], ['Germany', ['Frankfurt 02']], ['日本', ['🇯🇵 Osaka 01']]]) {
		await page.fill('#node-search', query)
		await page.waitForFunction(count => document.querySelectorAll('.node-card[data-node]').length === count, expected.length,
			{ timeout: STEP_TIMEOUT_MS }).catch(() => undefined)
		assert.deepEqual(await shownNodes(page), expected, query)
	}
	await page.fill('#node-search', '')
	assert.deepEqual(errors, [])
})

test('the chain dialog\'s Add list stays inside the dialog at both sizes and its long entry can be chosen', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="nodes"]')
	for (const size of SIZES) {
		await page.setViewportSize(size)
		await page.click('#chain-button')
		const dialog = page.locator('dialog[open]')
		await dialog.waitFor()
		await dialog.getByRole('combobox', { name: 'Add', exact: true }).click()
		const list = dialog.getByRole('listbox', { name: 'Add', exact: true })
		await list.waitFor()
		// The placement settles on the frame after the list opens.
		await page.waitForTimeout(100)
		const frame = await dialog.boundingBox()
		const box = await list.boundingBox()
		assert.ok(box.x >= frame.x && box.x + box.width <= frame.x + frame.width,
			`${size.width}: the list ${JSON.stringify(box)} leaves the dialog ${JSON.stringify(frame)}`)
		const option = list.getByRole('option', { name: LONG_NAME })
		const optionBox = await option.boundingBox()
		assert.ok(optionBox.x >= frame.x && optionBox.x + optionBox.width <= frame.x + frame.width, `${size.width}: the long entry leaves the dialog`)
		await screenshot(page, `chain-add-${size.width}`)
		// Clicked near its left end, which used to lie outside the dialog.
		await option.click({ position: { x: 12, y: optionBox.height / 2 } })
		await dialog.locator('.chain-row__name', { hasText: LONG_NAME }).waitFor({ timeout: STEP_TIMEOUT_MS })
		await page.keyboard.press('Escape')
		await dialog.waitFor({ state: 'detached', timeout: STEP_TIMEOUT_MS })
	}
	await page.setViewportSize(SIZES[0])
	assert.deepEqual(errors, [])
})

test('the overview\'s Chain opens the chain dialog, and a chain the rules pass by says so with the way out', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="home"]')
	const proxyMode = page.getByRole('group', { name: 'Proxy mode' })
	await proxyMode.getByRole('button', { name: 'Chain', exact: true }).click()
	const dialog = page.locator('dialog[open]')
	await dialog.getByRole('heading', { name: 'Proxy chain' }).waitFor({ timeout: STEP_TIMEOUT_MS })
	for (const node of ['🇯🇵 Osaka 01', 'Frankfurt 02']) {
		await dialog.getByRole('combobox', { name: 'Add', exact: true }).click()
		await dialog.getByRole('listbox', { name: 'Add', exact: true }).getByRole('option', { name: node }).click()
	}
	await dialog.getByRole('button', { name: 'Apply', exact: true }).click()
	await dialog.waitFor({ state: 'detached', timeout: STEP_TIMEOUT_MS })

	// Rule routing: the rules send everything to the subscription's url-test
	// group, which picks its member itself.
	assert.equal(await proxyMode.getByRole('button', { name: 'Chain', exact: true }).getAttribute('aria-pressed'), 'true')
	const line = page.locator('#unrouted-chain')
	await line.waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.match(await line.innerText(), /^Chain .*Osaka 01.*Frankfurt 02 is on, but this subscription's rules send traffic through Proxy/)
	await screenshot(page, 'overview-chain-unrouted')
	await line.getByRole('button', { name: 'Use Global routing' }).click()
	await line.waitFor({ state: 'detached', timeout: STEP_TIMEOUT_MS })
	assert.equal(await page.getByRole('group', { name: 'Routing' }).getByRole('button', { name: 'Global', exact: true }).getAttribute('aria-pressed'), 'true')
	assert.deepEqual(errors, [])
})
