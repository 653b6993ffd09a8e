// The main road with the real headless client and its stand-ins: a first
// start with empty state, a subscription added by URL (served over HTTPS by
// the loopback test endpoints with their test CA), its nodes, a connect in
// "system" mode with a request through the proxy port to a loopback
// server, and a disconnect that gives the desktop's proxy values back.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { isDeepStrictEqual } from 'node:util'

import {
	addSubscription, clientEnvironment, decodeText, freeLoopbackPort, launchBrowser, readProxyValues, requestThroughProxy, screenshot, startClient,
	startEndpoints, STEP_TIMEOUT_MS, USERS_PROXY, waitForValue, Workspace, writeProxyValues,
	storedSubscriptions,
} from './support.mjs'

const CONNECT_TIMEOUT_MS = 60_000
const workspace = new Workspace()
let browser
let proxyFile
let proxyPort
let dataDir
let target
const targetHits = []
let subscriptionUrl

// A Clash document whose two nodes the stand-in converter turns into
// shadowsocks outbounds; the stand-in core reaches loopback targets
// directly through any node.
function clashDocument() {
	return [
		'proxies:',
		'  - {name: "Tokyo 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'  - {name: "HK 02", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
		'proxy-groups:',
		'  - {name: Proxy, type: select, proxies: ["Tokyo 01", "HK 02"]}',
		'rules:',
		'  - DOMAIN-SUFFIX,ads.example,REJECT',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

async function statusText(page) {
	return (await page.textContent('#connection-title'))?.trim() ?? ''
}

// Waits for the hero title; a time-out reports what the page shows instead.
async function waitForTitle(page, text, timeout = STEP_TIMEOUT_MS) {
	try {
		await page.waitForFunction(
			expected => document.querySelector('#connection-title')?.textContent?.trim() === expected,
			text,
			{ timeout },
		)
	} catch (error) {
		const shown = await page.evaluate(() => ['#connection-title', '#connection-hint', '.notice']
			.map(selector => document.querySelector(selector)?.textContent?.trim() ?? '').join(' | '))
		throw new Error(`waiting for "${text}", the page shows: ${shown}`, { cause: error })
	}
}

async function bothThemes(page, name) {
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `${name}-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)
	subscriptionUrl = `${endpoints.baseUrls.https}/sub/clash.yaml`
	// The exit address services cannot be reached here, as on a network
	// that blocks them (nothing listens on their port): a check of the exit
	// fails.
	const unreachable = `https://127.0.0.1:${await freeLoopbackPort()}`
	const served = JSON.parse(await readFile(endpoints.endpointsFile, 'utf8'))
	await writeFile(endpoints.endpointsFile, JSON.stringify({ ...served, geoIpUrl: `${unreachable}/`, traceUrl: `${unreachable}/cdn-cgi/trace` }))

	target = createServer((request, response) => {
		targetHits.push(request.url)
		response.end('reached')
	})
	await new Promise(resolve => target.listen(0, '127.0.0.1', resolve))

	proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	proxyPort = await freeLoopbackPort()
	;({ env: workspace.env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	}))
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const { url } = await startClient(workspace, workspace.env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
})

after(async () => {
	await browser?.context.close()
	await new Promise(resolve => target ? target.close(resolve) : resolve())
	await workspace.close()
})

test('a first start shows no subscription and cannot connect, with no window buttons and the status clear of the edge', async () => {
	const { page } = browser
	await waitForTitle(page, 'Not connected')
	assert.equal((await page.textContent('#connection-hint'))?.trim(), 'Add a subscription first')
	assert.equal(await page.isDisabled('#connect-toggle'), true)
	// A browser page has no window of its own: no window buttons that do nothing.
	for (const name of ['Minimize', 'Maximize or restore', 'Close to tray']) {
		assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, `the "${name}" button`)
	}
	// Without them the status at the bar's end keeps the margin the page's
	// title keeps at its start, not against the window's edge.
	const bar = page.getByRole('banner')
	const [start, end] = await Promise.all([
		bar.getByRole('heading', { level: 1, name: 'Overview', exact: true }).evaluate(title =>
			title.getBoundingClientRect().left - title.parentElement.getBoundingClientRect().left),
		bar.getByRole('status').filter({ hasText: 'Not connected' }).evaluate(status => window.innerWidth - status.getBoundingClientRect().right),
	])
	assert.ok(start > 0 && end >= start, `the status ends ${end} px from the window's edge, the title starts ${start} px in`)
	// The first Tab stop skips the sidebar to the page itself.
	await page.locator('body').focus()
	await page.keyboard.press('Tab')
	const skip = page.getByRole('button', { name: 'Skip to the page', exact: true })
	assert.equal(await skip.evaluate(element => element === document.activeElement && element.getBoundingClientRect().width > 0), true)
	await page.keyboard.press('Enter')
	await page.keyboard.press('Tab')
	assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('main'))), true, 'the next stop is in the page')
	// Nothing was connected, so no exit was checked by itself and none has
	// failed: the strip says when it will be checked.
	const exit = page.getByRole('region', { name: 'Exit information' })
	await exit.getByText('Checked once you connect', { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS })
	await bothThemes(page, 'overview-first-start')
	// Asked for, the check runs, and its failure is shown.
	await exit.getByRole('button', { name: 'Refresh exit IP', exact: true }).click()
	await exit.getByText('Unable to check exit IP. Try again later.', { exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS })
	// The hint is the way to the subscriptions.
	await page.getByRole('button', { name: 'Add a subscription first', exact: true }).click()
	await page.getByRole('heading', { level: 1, name: 'Subscriptions', exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS })
})

test('a subscription added by URL brings its nodes', async () => {
	const { page } = browser
	await addSubscription(page, 'Everyday', subscriptionUrl, STEP_TIMEOUT_MS, workspace)

	await page.click('[data-page="nodes"]')
	await page.waitForSelector('[data-node="Tokyo 01"]')
	assert.deepEqual(await page.$$eval('[data-node]', rows => rows.map(row => row.getAttribute('data-node'))), ['Tokyo 01', 'HK 02'])

	// Its card says how many nodes it holds.
	await page.click('[data-page="sub"]')
	const card = page.locator('[data-subscription="Everyday"]')
	assert.equal((await card.locator('dt:text-is("Nodes") + dd').textContent())?.trim(), '2')
	await page.click('[data-page="nodes"]')

	const stored = (await storedSubscriptions(dataDir))
	assert.equal(stored.length, 1)
	assert.equal(stored[0].url, subscriptionUrl)
	assert.deepEqual(stored[0].usage, { upload: 1024, download: 2048, total: 1073741824, expire: 4102444800 })

	await page.click('[data-page="home"]')
	await page.waitForFunction(() => document.querySelector('#current-node')?.textContent?.includes('Tokyo 01'))
	assert.equal((await page.textContent('#connection-hint'))?.trim(), 'Press Connect to start')
	await bothThemes(page, 'overview-idle')
})

test('connecting in system mode routes requests through the proxy port', async () => {
	const { page } = browser
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected', CONNECT_TIMEOUT_MS)

	// The desktop's values change as the connect completes.
	await waitForValue(async () => decodeText((await readProxyValues(proxyFile)).ProxyServer),
		server => server === `127.0.0.1:${proxyPort}`, 'the desktop proxy server')

	const config = JSON.parse(await readFile(path.join(dataDir, 'config.json'), 'utf8'))
	const inbound = config.inbounds.find(item => item.tag === 'mixed-in')
	assert.equal(inbound.listen_port, proxyPort)
	assert.equal(config.outbounds.find(item => item.tag === 'Proxy').default, 'Tokyo 01')

	const answer = await requestThroughProxy(proxyPort, `http://127.0.0.1:${target.address().port}/through-the-proxy`)
	assert.match(answer, /^HTTP\/1\.1 200/)
	assert.match(answer, /reached$/)
	assert.deepEqual(targetHits, ['/through-the-proxy'])
	// No server listens at Tokyo 01's own address: the core serves, the
	// loopback target above is reached, and nothing comes back through the
	// node itself, which the title bar says rather than a healthy connect.
	await waitForValue(async () => (await page.textContent('.title-bar [role="status"]'))?.trim() ?? '',
		status => /Node not answering · Tokyo 01/.test(status), 'the title bar naming the node that does not answer')
	await bothThemes(page, 'overview-connected')
})

test('disconnecting gives the desktop proxy values back', async () => {
	const { page, errors } = browser
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected', CONNECT_TIMEOUT_MS)
	await waitForValue(() => readProxyValues(proxyFile), values => isDeepStrictEqual(values, USERS_PROXY),
		'the desktop proxy values')
	assert.notEqual(await statusText(page), '')
	assert.deepEqual(errors, [])
})
