// Node latency with the real headless client and the stand-in core: every
// node of an imported subscription is measured through a probe session, a
// node whose outbound refuses shows a failure, and the latency order puts
// the fastest first. The stand-in core's behaviour file slows or refuses
// single outbounds by tag.

import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, clientEnvironment, launchBrowser, screenshot, startClient, startEndpoints, Workspace,
} from './support.mjs'

const TEST_TIMEOUT_MS = 60_000
// Fetching, converting and checking a subscription with the sanitizer build
// on a loaded machine can take a while.
const IMPORT_TIMEOUT_MS = 90_000
const workspace = new Workspace()
let browser

function clashDocument() {
	return [
		'proxies:',
		'  - {name: "Slow 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'  - {name: "Refusing 02", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
		'  - {name: "Fast 03", type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: secret}',
		'proxy-groups:',
		'  - {name: Proxy, type: select, proxies: ["Slow 01", "Refusing 02", "Fast 03"]}',
		'rules:',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

async function bothThemes(page, name) {
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `${name}-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })
}

const nodeOrder = page => page.$$eval('.node-card[data-node]', cards => cards.map(card => card.getAttribute('data-node')))

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)
	const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
	await writeFile(behaviour, JSON.stringify({
		run: { outbounds: { 'Slow 01': { delay_ms: 400 }, 'Refusing 02': { refuse: true } } },
	}))
	const { env } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	})
	// Set after the fact: the shared environment drops any inherited knobs.
	env.QUENMOOR_CORE_BEHAVIOUR = behaviour
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	const { page } = browser
	await page.goto(url)
	await addSubscription(page, 'Probing', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('testing all nodes shows their latency, a refusing node fails, and the latency order puts the fastest first', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node="Fast 03"]')
	assert.deepEqual(await nodeOrder(page), ['Slow 01', 'Refusing 02', 'Fast 03'])
	assert.equal((await page.textContent('#node-test'))?.trim(), 'Test all')

	await page.click('#node-test')
	await page.waitForFunction(() => /passed/.test(document.querySelector('#node-test-summary')?.textContent ?? ''), null,
		{ timeout: TEST_TIMEOUT_MS })
	assert.match(await page.textContent('#node-test-summary'), /^2 \/ 3 passed/)
	assert.equal((await page.textContent('#node-test'))?.trim(), 'Test all')

	const pill = id => page.$eval(`[data-latency="${id}"]`, element => ({
		text: element.textContent.trim(), tone: element.className, title: element.title,
	}))
	const slow = await pill('Slow 01')
	const fast = await pill('Fast 03')
	const refusing = await pill('Refusing 02')
	assert.match(slow.text, /^\d+ ms$/)
	assert.match(fast.text, /^\d+ ms$/)
	// The pill's figure is the warm request's; the slowed connect shows in
	// the first request's time, on the card itself, so the two nodes can be
	// told apart at a glance.
	const cold = Number.parseInt(/first connection (\d+) ms/.exec(slow.title)?.[1] ?? '0')
	assert.ok(cold >= 400, slow.title)
	const setup = async id => Number.parseInt(/set-up (\d+) ms/.exec(await page.textContent(`[data-setup="${id}"]`))?.[1] ?? '0')
	assert.equal(await setup('Slow 01'), cold)
	assert.ok(await setup('Fast 03') < cold)
	// A node whose proxy refuses is named so, not as a time-out.
	assert.equal(refusing.text, 'Refused')
	assert.match(refusing.tone, /\bbad\b/)
	// The reason in the user's words, libcurl's own text as the details line.
	assert.match(refusing.title, /the server refused the connection/)
	assert.match(refusing.title, /CONNECT tunnel failed, response 502/)
	assert.equal(await page.$('[data-setup="Refusing 02"]'), null)
	assert.match(await page.textContent('#node-counts'), /All 3 · Available 2/)
	await bothThemes(page, 'nodes-tested')

	await page.click('#node-order [role="combobox"]')
	await page.click('#node-order [role="option"]:has-text("Lowest latency")')
	// Lowest latency first, equal figures by the faster set-up.
	const measured = [['Slow 01', Number.parseInt(slow.text), cold], ['Fast 03', Number.parseInt(fast.text), await setup('Fast 03')]]
	const expected = [...measured.sort((a, b) => a[1] - b[1] || a[2] - b[2]).map(([id]) => id), 'Refusing 02']
	await page.waitForFunction(first => document.querySelector('.node-card[data-node]')
		?.getAttribute('data-node') === first, expected[0])
	assert.deepEqual(await nodeOrder(page), expected)

	// A search narrows the test to the shown nodes.
	await page.fill('#node-search', 'fast')
	assert.equal((await page.textContent('#node-test'))?.trim(), 'Test shown')
	assert.deepEqual(await nodeOrder(page), ['Fast 03'])
	assert.deepEqual(errors, [])
})
