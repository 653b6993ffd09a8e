// A page load never changes what the native side is doing. Connected
// through the overview, a reload of the page adopts the running connection:
// the core keeps serving the proxy port and the page shows connected. A
// second page of the same client does the same, and when the second page
// disconnects, the first one follows to the true state. A page loaded again
// (as the desktop window loads one when shown after its page was let go)
// comes back on the page the user left, with the activity lines and the
// traffic chart's recent history.

import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import { after, before, test } from 'node:test'

import { CONNECT_TIMEOUT_MS, launchBrowser, screenshot, startConnectedClient, waitForValue, Workspace } from './support.mjs'

const workspace = new Workspace()
let browser
let clientUrl
let proxyPort
let target
let client

// Enough bytes for the traffic chart to show them.
const BIG_BYTES = 512 * 1024

function startTarget() {
	const server = createServer((request, response) => {
		response.writeHead(200, { 'content-type': 'text/plain', connection: 'close' })
		response.end(request.url === '/big' ? 'x'.repeat(BIG_BYTES) : 'hello through the proxy')
	})
	return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// One GET through the proxy port: the answer's text, or '' when nothing
// listens or the answer does not come within a few seconds.
function throughProxy(pathname = '/probe') {
	const url = `http://127.0.0.1:${target.address().port}${pathname}`
	return new Promise(resolve => {
		let text = ''
		const socket = connect(proxyPort, '127.0.0.1', () => {
			socket.write(`GET ${url} HTTP/1.1\r\nHost: ${new URL(url).host}\r\nConnection: close\r\n\r\n`)
		})
		const timer = setTimeout(() => socket.destroy(), 10_000)
		socket.on('data', chunk => {
			text += chunk.toString()
		})
		socket.on('error', () => undefined)
		socket.on('close', () => {
			clearTimeout(timer)
			resolve(text)
		})
	})
}

function title(page) {
	return page.evaluate(() => document.querySelector('#connection-title')?.textContent?.trim() ?? '')
}

function waitForTitle(page, accept, what) {
	return waitForValue(() => title(page), accept, what, CONNECT_TIMEOUT_MS)
}

before(async () => {
	target = await startTarget()
	browser = await launchBrowser(workspace)
	;({ child: client, url: clientUrl, proxyPort } = await startConnectedClient(workspace, browser.page))
})

after(async () => {
	await browser?.context.close()
	await new Promise(resolve => target ? target.close(resolve) : resolve())
	await workspace.close()
})

test('a reload adopts the running connection: the core keeps serving and the page shows connected', async () => {
	const { page } = browser
	assert.match(await throughProxy(), /hello through the proxy/)
	await page.reload()
	await waitForTitle(page, text => text === 'Connected', 'the reloaded page showing the running connection')
	// Start-up ran to its end (the restore included) before looking again.
	await page.waitForFunction(() => document.querySelector('[data-page="home"]') !== null)
	await new Promise(resolve => setTimeout(resolve, 1_000))
	assert.equal(await title(page), 'Connected')
	assert.match(await throughProxy(), /hello through the proxy/, 'the proxy still answers after the reload')
	assert.equal(client.exitCode, null)
	await screenshot(page, 'reload-connected')
})

test('a page loaded again comes back on the page it showed, with the connection, its activity lines and its traffic history', async () => {
	const { page } = browser
	assert.ok((await throughProxy('/big')).length > BIG_BYTES, 'the download through the proxy')
	const chartShowsTraffic = () => page.evaluate(() => document.querySelector('#traffic-card polyline.traffic__down')
		?.getAttribute('points')?.split(' ').some(point => !point.endsWith(',71.0')) ?? false)
	await waitForValue(chartShowsTraffic, shown => shown, 'the download in the traffic chart')

	await page.click('[data-page="logs"]')
	await page.fill('#log-search', 'Switched subscription')
	const rows = () => page.$$eval('.log-row[title]', list => list.map(row => row.title))
	const activity = await waitForValue(rows, list => list.length > 0, 'the activity line of the subscription switch')

	await page.reload()
	await page.waitForSelector('[data-page="logs"][aria-current="page"]')
	await page.fill('#log-search', 'Switched subscription')
	await page.waitForTimeout(1_000)
	assert.deepEqual(await rows(), activity, 'the activity lines from before the load')
	await page.fill('#log-search', '')
	await page.click('[data-page="home"]')
	await waitForTitle(page, text => text === 'Connected', 'the connection after the load')
	await waitForValue(chartShowsTraffic, shown => shown, 'the download from before the load in the chart', 5_000)
	await screenshot(page, 'reload-history')
})

test('the log says "Client started" once per client start, however often the page loads', async () => {
	const { page } = browser
	// The native log's own time form (local time), as the rows show it.
	const pad = value => String(value).padStart(2, '0')
	const now = new Date()
	const reloadedAt = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}`
	await new Promise(resolve => setTimeout(resolve, 1_100))
	await page.reload()
	await waitForTitle(page, text => text === 'Connected', 'the page after another reload')
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', 'Client started')
	const started = () => page.$$eval('.log-row[title]', rows => rows.map(row => row.title))
	await waitForValue(started, rows => rows.length > 0, 'the start line in the log')
	await page.waitForTimeout(1_500)
	const rows = await started()
	assert.equal(rows.length, 1, rows.join('\n'))
	assert.match(rows[0], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} {2}\[INFO\] Client started$/)
	// The line is the client's start, from before the page loaded again.
	assert.ok(rows[0].slice(0, 19) < reloadedAt, `${rows[0]} is older than the reload at ${reloadedAt}`)
	await page.fill('#log-search', '')
	await page.click('[data-page="home"]')
})

test('a second page does not undo the first, and the first follows the second one\'s disconnect', async () => {
	const first = browser.page
	const second = await browser.context.newPage()
	await second.goto(clientUrl)
	await waitForTitle(second, text => text === 'Connected', 'the second page showing the running connection')
	await new Promise(resolve => setTimeout(resolve, 1_000))
	assert.equal(await title(first), 'Connected')
	assert.match(await throughProxy(), /hello through the proxy/, 'the second page left the connection running')

	await second.click('[data-page="home"]')
	await second.click('#connect-toggle')
	// Settled once the toggle offers to connect again.
	await waitForValue(() => second.evaluate(() => document.querySelector('#connect-toggle')?.textContent?.trim() ?? ''),
		text => text === 'Connect', 'the second page\'s disconnect', CONNECT_TIMEOUT_MS)
	const stopped = await title(second)
	assert.notEqual(stopped, 'Connected')
	assert.equal(await throughProxy(), '', 'nothing listens on the proxy port any more')
	await waitForTitle(first, text => text === stopped, 'the first page showing the true state')
	await screenshot(first, 'first-page-after-second-disconnect')
	await second.close()
})
