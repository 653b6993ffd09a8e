// A page load never changes what the native side is doing. Connected
// through the overview, a reload of the page adopts the running connection:
// the core keeps serving the proxy port and the page shows connected. A
// second page of the same client does the same, and when the second page
// disconnects, the first one follows to the true state.

import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, clientEnvironment, freeLoopbackPort, launchBrowser, screenshot, startClient, startEndpoints,
	USERS_PROXY, waitForValue, Workspace, writeProxyValues,
} from './support.mjs'

const CONNECT_TIMEOUT_MS = 60_000
// Fetching, converting and checking a subscription with the sanitizer build
// on a loaded machine can take a while.
const IMPORT_TIMEOUT_MS = 90_000
const workspace = new Workspace()
let browser
let clientUrl
let proxyPort
let target
let client

function clashDocument() {
	return [
		'proxies:',
		'  - {name: "Tokyo 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'proxy-groups:',
		'  - {name: Proxy, type: select, proxies: ["Tokyo 01"]}',
		'rules:',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

function startTarget() {
	const server = createServer((_request, response) => {
		response.writeHead(200, { 'content-type': 'text/plain', connection: 'close' })
		response.end('hello through the proxy')
	})
	return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// One GET through the proxy port: the answer's text, or '' when nothing
// listens or the answer does not come within a few seconds.
function throughProxy() {
	const url = `http://127.0.0.1:${target.address().port}/probe`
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
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)
	target = await startTarget()
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	proxyPort = await freeLoopbackPort()
	const { env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const started = await startClient(workspace, env)
	client = started.child
	clientUrl = started.url
	browser = await launchBrowser(workspace)
	await browser.page.goto(clientUrl)
	await addSubscription(browser.page, 'Daily', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await browser.page.click('[data-page="home"]')
	await browser.page.click('#connect-toggle')
	await waitForTitle(browser.page, text => text === 'Connected', 'the first connect')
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
