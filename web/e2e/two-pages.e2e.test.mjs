// Two pages of one connected headless client side by side, as a person
// with the window and a browser tab has them: the connections list of one
// page stays live whatever the other page opens and closes, and both pages
// name the same node in use and the same connection age, also a page opened
// or reloaded later.

import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import { after, before, test } from 'node:test'

import { connectedFor, launchBrowser, screenshot, startConnectedClient, STEP_TIMEOUT_MS, waitForValue, Workspace } from './support.mjs'

const TWO_NODE_CLASH = [
	'proxies:',
	'  - {name: "Tokyo 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
	'  - {name: "Osaka 02", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
	'proxy-groups:',
	'  - {name: Proxy, type: select, proxies: ["Tokyo 01", "Osaka 02"]}',
	'rules:',
	'  - MATCH,Proxy',
	'',
].join('\n')
const CHUNK = Buffer.alloc(4 * 1024, 120)
const workspace = new Workspace()
const sources = []
const downloads = []
let browser
let client

// A download that never finishes on its own: a chunk every 100 ms.
function startSource() {
	const server = createServer((request, response) => {
		response.writeHead(200, { 'content-type': 'application/octet-stream' })
		const feed = setInterval(() => response.write(CHUNK), 100)
		response.on('close', () => clearInterval(feed))
	})
	sources.push(server)
	return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(`127.0.0.1:${server.address().port}`)))
}

function download(target) {
	const socket = connect(client.proxyPort, '127.0.0.1', () => {
		socket.write(`GET http://${target}/live.bin HTTP/1.1\r\nHost: ${target}\r\n\r\n`)
	})
	socket.on('error', () => undefined)
	downloads.push(socket)
}

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }
function bytesOf(text) {
	const [, amount, unit] = /^([\d.]+) (\w+)$/.exec(text?.trim() ?? '') ?? []
	return Number(amount) * (UNITS[unit] ?? Number.NaN)
}

const rowOf = target => `.connection-row:has(.connection-row__host:text-is("${target}"))`
const shownBytes = (page, targets) => Promise.all(targets.map(async target =>
	bytesOf(await page.textContent(`${rowOf(target)} .cell-download`, { timeout: STEP_TIMEOUT_MS }))))

async function openPage(url) {
	const page = await browser.context.newPage()
	page.on('pageerror', error => browser.errors.push(error.message))
	await page.goto(url)
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: STEP_TIMEOUT_MS })
	return page
}

before(async () => {
	browser = await launchBrowser(workspace)
	client = await startConnectedClient(workspace, browser.page, { clash: TWO_NODE_CLASH })
})

after(async () => {
	await browser?.context.close()
	for (const socket of downloads) {
		socket.destroy()
	}
	for (const server of sources) {
		server.closeAllConnections()
		await new Promise(resolve => server.close(resolve))
	}
	await workspace.close()
})

test('the connections list stays live after another page opened the connections page and closed', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	const targets = [await startSource(), await startSource(), await startSource()]
	targets.forEach(download)
	await page.click('[data-page="connections"]')
	await page.click('#connections-view button:has-text("Connections")')
	for (const target of targets) {
		await page.waitForSelector(rowOf(target), { timeout: STEP_TIMEOUT_MS })
	}
	const first = await shownBytes(page, targets)
	await waitForValue(() => shownBytes(page, targets), now => now.every((bytes, i) => bytes > first[i]), 'the shown counts growing')

	const second = await openPage(client.url)
	await second.click('[data-page="connections"]')
	await second.click('#connections-view button:has-text("Connections")')
	await second.waitForSelector(rowOf(targets[0]), { timeout: STEP_TIMEOUT_MS })
	await second.click('[data-page="logs"]')
	await second.close()

	const after = await shownBytes(page, targets)
	await waitForValue(() => shownBytes(page, targets), now => now.every((bytes, i) => bytes > after[i]),
		'the first page\'s counts growing after the second page closed')
	await screenshot(page, 'two-pages-connections')
	assert.deepEqual(errors, [])
})

test('both pages name the node in use and the connection\'s age alike, also after a reload', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="home"]')
	const second = await openPage(client.url)
	await second.waitForFunction(() => document.querySelector('#current-node')?.textContent?.trim() === 'Tokyo 01', null,
		{ timeout: STEP_TIMEOUT_MS })
	await page.click('[data-page="nodes"]')
	await page.click('.node-card[data-node="Osaka 02"]')
	await page.click('[data-page="home"]')
	await page.waitForFunction(() => document.querySelector('#current-node')?.textContent?.trim() === 'Osaka 02', null,
		{ timeout: STEP_TIMEOUT_MS })
	// The other page follows at once, not after its next poll.
	await second.waitForFunction(() => document.querySelector('#current-node')?.textContent?.trim() === 'Osaka 02', null,
		{ timeout: 3_000 })

	// Whenever a page was opened, it shows the connection's real age.
	const ages = async () => [await connectedFor(page), await connectedFor(second)]
	const [mine, theirs] = await waitForValue(ages, ([a, b]) => a > 3 && Math.abs(a - b) <= 2, 'the same age on both pages')
	assert.ok(Math.abs(mine - theirs) <= 2, `${mine} s and ${theirs} s`)

	await second.reload()
	await second.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: STEP_TIMEOUT_MS })
	await second.waitForFunction(() => document.querySelector('#current-node')?.textContent?.trim() === 'Osaka 02', null,
		{ timeout: STEP_TIMEOUT_MS })
	const [again, reloaded] = await waitForValue(ages, ([a, b]) => Math.abs(a - b) <= 2, 'the same age after the reload')
	assert.ok(reloaded >= mine, `${reloaded} s after the reload, ${again} s on the first page`)
	await screenshot(second, 'two-pages-overview')
	await second.close()
	assert.deepEqual(errors, [])
})

test('the settings page\'s system proxy line follows a disconnect and a connect made in the other page', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	const shownLine = () => page.evaluate(() => [...document.querySelectorAll('.setting-path .muted')]
		.map(element => element.textContent.trim()).find(text => text.startsWith('System proxy')) ?? '')
	await page.click('[data-page="settings"]')
	await page.click('.settings-page__categories button:has-text("Network")')
	await waitForValue(shownLine, text => text === 'System proxy is enabled', 'the line while connected')

	const second = await openPage(client.url)
	await second.click('#connect-toggle')
	await second.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Not connected', null,
		{ timeout: STEP_TIMEOUT_MS })
	// The page that stood open all along says so by itself, without "Check again".
	await waitForValue(shownLine, text => text === 'System proxy is available and currently disabled', 'the line after the other page disconnected', 3_000)

	await second.click('#connect-toggle')
	await second.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: 60_000 })
	await waitForValue(shownLine, text => text === 'System proxy is enabled', 'the line after the other page connected', 3_000)
	await screenshot(page, 'two-pages-settings-system-proxy')
	await second.close()
	assert.deepEqual(errors, [])
})
