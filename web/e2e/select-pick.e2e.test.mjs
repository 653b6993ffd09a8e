// A converter's subscription whose catch-all goes to a select group that
// starts with its url-test group, with the real headless client and the
// stand-in core: a pick on the Nodes page becomes that select's member at
// each connect. After a disconnect and a reload, before the next connect,
// the Nodes page shows the select with the pick, as the connect then sets
// it and the core's log shows the requests go, not the member the
// subscription wrote first; the automatic choice is named there too.

import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'

import {
	answeringPort, CONNECT_TIMEOUT_MS, launchBrowser, requestThroughProxy, screenshot, startConnectedClient, STEP_TIMEOUT_MS, waitForValue, Workspace,
} from './support.mjs'

const NODES = ['London-01', 'Paris-02', 'Tokyo-03']
const workspace = new Workspace()
const servers = []
let browser
let proxyPort

async function converterDocument() {
	const ports = [await answeringPort(servers), await answeringPort(servers), await answeringPort(servers)]
	return [
		'proxies:',
		...NODES.map((name, n) => `  - {name: ${name}, server: 127.0.0.1, port: ${ports[n]}, type: ss, cipher: aes-128-gcm, password: secret}`),
		'proxy-groups:',
		`  - {name: Proxy, type: select, proxies: [Auto, ${NODES.join(', ')}]}`,
		`  - {name: Auto, type: url-test, proxies: [${NODES.join(', ')}], url: "http://www.gstatic.com/generate_204", interval: 300}`,
		'rules:',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

const member = page => page.getByRole('combobox', { name: 'Member of Proxy' }).innerText().then(text => text.trim())
const title = page => page.textContent('#connection-title').then(text => text?.trim() ?? '')

// The node the core's log names for a request through the proxy port.
async function carriedBy(page) {
	const port = await answeringPort(servers)
	await requestThroughProxy(proxyPort, `http://localhost:${port}/`)
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', `localhost:${port} via`)
	const [row] = await waitForValue(() => page.$$eval('.log-row[title]', found => found.map(row => row.getAttribute('title'))),
		found => found.some(row => row.includes(`localhost:${port} via`)), 'the request on the logs page')
	await page.fill('#log-search', '')
	return row.slice(row.lastIndexOf(' via ') + 5)
}

before(async () => {
	browser = await launchBrowser(workspace)
	await browser.page.setViewportSize({ width: 900, height: 640 })
	;({ proxyPort } = await startConnectedClient(workspace, browser.page, { clash: await converterDocument() }))
})

after(async () => {
	await browser?.context.close()
	// The core goes first: the nodes' servers wait for its connections.
	await workspace.close()
	await Promise.all(servers.map(server => new Promise(resolve => server.close(resolve))))
})

test('before the next connect the Nodes page shows the pick as the member of the select the rules use', { timeout: 180_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="nodes"]')
	const pick = page.locator(`[role="radio"]:has-text("${NODES[1]}")`)
	await waitForValue(async () => {
		await pick.click()
		return pick.getAttribute('aria-checked')
	}, checked => checked === 'true', 'the pick of the second node')
	await waitForValue(() => member(page), shown => shown === NODES[1], 'the select\'s member while connected')
	assert.equal(await carriedBy(page), NODES[1])

	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForValue(() => title(page), shown => shown === 'Not connected', 'the disconnect', CONNECT_TIMEOUT_MS)
	assert.equal((await page.textContent('#current-node'))?.trim(), NODES[1])
	await page.click('[data-page="nodes"]')
	await page.getByRole('combobox', { name: 'Member of Proxy' }).waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.equal(await member(page), NODES[1])
	await page.reload()
	await page.click('[data-page="nodes"]')
	await waitForValue(() => member(page), shown => shown !== '', 'the select after a reload')
	assert.equal(await member(page), NODES[1])
	await screenshot(page, 'select-pick-upcoming')

	// The connect does what the page said.
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForValue(() => title(page), shown => shown === 'Connected', 'the connect', CONNECT_TIMEOUT_MS)
	assert.equal(await carriedBy(page), NODES[1])

	// The automatic choice is put first in that select: the select names it.
	await page.click('[data-page="nodes"]')
	const automatic = page.locator('[role="radio"]:has-text("Automatic")')
	await waitForValue(async () => {
		await automatic.click()
		return automatic.getAttribute('aria-checked')
	}, checked => checked === 'true', 'the automatic choice')
	await waitForValue(() => member(page), shown => shown === 'Automatic', 'the select\'s member with the automatic choice')
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForValue(() => title(page), shown => shown === 'Not connected', 'the second disconnect', CONNECT_TIMEOUT_MS)
	await page.click('[data-page="nodes"]')
	assert.equal(await member(page), 'Automatic')
	assert.deepEqual(errors, [])
})
