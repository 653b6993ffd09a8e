// While connected, with the real headless client and the stand-in core: a
// slow loopback download through the proxy port shows on the connections
// page with growing byte counts, and closing it there ends the download; a
// subscription address with secrets in the core's output is masked on the
// logs page and in the exported file; the rules view lists the rules the
// core runs with; the speed window's page shows the download's rate while
// it flows.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	CONNECT_TIMEOUT_MS, freeLoopbackPort, launchBrowser, readLine, requestThroughProxy, screenshot, startConnectedClient, STEP_TIMEOUT_MS, waitForValue, withTimeout,
	Workspace,
} from './support.mjs'

const CHUNK = Buffer.alloc(16 * 1024, 120)
const SECRET = 'k7Qm2pXz9'
const LOGGED_URL = `https://sub.example.test/sub/${SECRET}?token=${SECRET}&flag=1`
// One node, and a rule of the subscription's own for local names.
const CLASH = [
	'proxies:',
	'  - {name: "Tokyo 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
	'proxy-groups:',
	'  - {name: Proxy, type: select, proxies: ["Tokyo 01"]}',
	'rules:',
	'  - DOMAIN,localhost,Proxy',
	'  - MATCH,Proxy',
	'',
].join('\n')
const workspace = new Workspace()
let browser
let proxyPort
let source
let speedUrl
const feeds = new Set()

// A download that never finishes on its own: a chunk every 100 ms.
function startSource() {
	const server = createServer((request, response) => {
		response.writeHead(200, { 'content-type': 'application/octet-stream' })
		const feed = setInterval(() => response.write(CHUNK), 100)
		feeds.add(feed)
		response.on('close', () => {
			clearInterval(feed)
			feeds.delete(feed)
		})
	})
	return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// A GET through the proxy port; `received` grows, `ended` settles when the
// connection goes away.
function download(url) {
	const state = { received: 0 }
	const socket = connect(proxyPort, '127.0.0.1', () => {
		socket.write(`GET ${url} HTTP/1.1\r\nHost: ${new URL(url).host}\r\n\r\n`)
	})
	socket.on('data', chunk => {
		state.received += chunk.length
	})
	state.ended = new Promise(resolve => socket.on('close', resolve))
	socket.on('error', () => undefined)
	state.socket = socket
	return state
}

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }
function bytesOf(text) {
	const [, amount, unit] = /^([\d.]+) (\w+)$/.exec(text.trim()) ?? []
	return Number(amount) * (UNITS[unit] ?? Number.NaN)
}

before(async () => {
	source = await startSource()
	browser = await launchBrowser(workspace)
	await browser.page.addInitScript(() => {
		if (location.pathname === '/' && localStorage.getItem('velmora.settings') === null) {
			localStorage.setItem('velmora.settings', JSON.stringify({ showTraySpeed: true }))
		}
	})
	;({ proxyPort } = await startConnectedClient(workspace, browser.page, {
		clash: CLASH,
		prepare: async env => {
			const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
			await writeFile(behaviour, JSON.stringify({
				run: { output: [{ stream: 'stderr', count: 1, text: `updating provider from ${LOGGED_URL}` }] },
			}))
			// Set after the fact: the shared environment drops any inherited knobs.
			env.QUENMOOR_CORE_BEHAVIOUR = behaviour
		},
		started: child => {
			// The client opens the speed window when the page asks for the tray's
			// speed display; the headless client prints the window's address.
			speedUrl = withTimeout(readLine(child, /^speed: (http:\/\/127\.0\.0\.1:\d+\/speed\.html#token=[0-9a-f]{64})$/, workspace),
				CONNECT_TIMEOUT_MS, 'the speed window', workspace).then(match => match[1])
			speedUrl.catch(() => undefined)
		},
	}))
})

after(async () => {
	await browser?.context.close()
	for (const feed of feeds) {
		clearInterval(feed)
	}
	source?.closeAllConnections()
	await new Promise(resolve => source ? source.close(resolve) : resolve())
	await workspace.close()
})

test('a download shows with growing byte counts and closing it on the page ends it', { timeout: 90_000 }, async () => {
	const { page, errors } = browser
	const target = `127.0.0.1:${source.address().port}`
	const running = download(`http://${target}/big.bin`)
	await waitForValue(() => running.received, received => received > 0, 'the first bytes through the proxy')

	// The overview's traffic card shows the download rate while it flows.
	await page.click('[data-page="home"]')
	await waitForValue(async () => (await page.textContent('#download-rate'))?.trim(), text => /^[\d.]+ (KB|MB)\/s$/.test(text),
		'the download rate on the overview')
	await page.waitForFunction(() => document.querySelector('#traffic-card polyline.traffic__down')
		?.getAttribute('points')?.split(' ').some(point => !point.endsWith(',71.0')))

	await page.click('[data-page="connections"]')
	await page.click('#connections-view button:has-text("Connections")')
	const row = `.connection-row:has(.connection-row__host:text-is("${target}"))`
	await page.waitForSelector(row, { timeout: STEP_TIMEOUT_MS })
	const first = bytesOf(await page.textContent(`${row} .cell-download`))
	await waitForValue(async () => bytesOf(await page.textContent(`${row} .cell-download`)), bytes => bytes > first,
		'the shown download count')
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `connections-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })

	await page.click(`${row} .connection-row__host`)
	await page.waitForSelector('#connection-details')
	assert.match(await page.textContent('#connection-details'), new RegExp(`Active[\\s\\S]*${target.replace(/\./g, '\\.')}`))
	await page.click('#close-connection')
	await Promise.race([
		running.ended,
		new Promise((_, reject) => setTimeout(() => reject(new Error('the download was not ended')), STEP_TIMEOUT_MS)),
	])
	await page.waitForSelector('#connection-details', { state: 'detached' })
	await page.click('#show-closed')
	await page.waitForSelector(row, { timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(errors, [])
})

// The details' routing part as the user reads it: label to value.
async function routingDetails(page) {
	await page.waitForSelector('#connection-details')
	return page.$$eval('#connection-details dl:last-of-type > div', rows => Object.fromEntries(rows.map(row =>
		[row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()])))
}

test('the traffic and the connections read as the user knows them, and the page keeps its tab', { timeout: 90_000 }, async () => {
	const { page, errors } = browser
	const port = source.address().port
	// Each live rate is named once.
	await page.click('[data-page="home"]')
	const traffic = page.locator('#traffic-card')
	assert.deepEqual(await Promise.all(['Download rate', 'Download', 'Upload rate', 'Upload']
		.map(name => traffic.getByText(name, { exact: true }).count())), [1, 0, 1, 0])

	// A connection a subscription's own rule sent: the rule in the rules
	// editor's words, its value as written.
	const local = download(`http://localhost:${port}/local.bin`)
	await waitForValue(() => local.received, received => received > 0, 'the first bytes from localhost')
	await page.click('[data-page="connections"]')
	await page.locator('#connections-view').getByRole('button', { name: 'Connections', exact: true }).click()
	const row = `.connection-row:has(.connection-row__host:text-is("localhost:${port}"))`
	await page.waitForSelector(row, { timeout: STEP_TIMEOUT_MS })
	await page.click(`${row} .connection-row__host`)
	const details = await routingDetails(page)
	assert.deepEqual([details.Chain, details.Rule, details['Rule payload']], ['Tokyo 01 / Proxy', 'Domain', 'localhost'])
	await page.keyboard.press('Escape')

	// Back from another page, the page shows the tab it was left on.
	await page.click('[data-page="home"]')
	await page.click('[data-page="connections"]')
	await page.waitForSelector(row, { timeout: STEP_TIMEOUT_MS })
	assert.equal(await page.locator('#connections-view').getByRole('button', { name: 'Connections', exact: true }).getAttribute('aria-pressed'), 'true')

	// The applications' search finds an application by the host it talks to.
	await page.locator('#connections-view').getByRole('button', { name: 'Applications', exact: true }).click()
	await page.getByPlaceholder('Search host, process or chain').fill('localhost')
	await page.waitForSelector('.app-row', { timeout: STEP_TIMEOUT_MS })
	await page.getByPlaceholder('Search host, process or chain').fill('')
	local.socket.destroy()

	// In global routing every connection goes through the picked node, and
	// the chain names it, not the client's own selector.
	await page.click('[data-page="home"]')
	const routing = page.getByRole('group', { name: 'Routing', exact: true })
	await routing.getByRole('button', { name: 'Global', exact: true }).click()
	await page.waitForFunction(() => [...document.querySelectorAll('[role="group"][aria-label="Routing"] button')]
		.some(button => button.textContent.trim() === 'Global' && button.getAttribute('aria-pressed') === 'true' && !button.disabled),
	null, { timeout: CONNECT_TIMEOUT_MS })
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
	const global = download(`http://127.0.0.1:${port}/global.bin`)
	await waitForValue(() => global.received, received => received > 0, 'the first bytes in global routing')
	await page.click('[data-page="connections"]')
	await page.locator('#connections-view').getByRole('button', { name: 'Connections', exact: true }).click()
	const globalRow = `.connection-row:has(.connection-row__host:text-is("127.0.0.1:${port}"))`
	await page.waitForSelector(globalRow, { timeout: STEP_TIMEOUT_MS })
	assert.equal((await page.textContent(`${globalRow} .connection-row__chain`))?.trim(), 'Tokyo 01')
	await page.click(`${globalRow} .connection-row__host`)
	assert.equal((await routingDetails(page)).Chain, 'Tokyo 01')
	await page.keyboard.press('Escape')
	global.socket.destroy()

	await page.click('[data-page="home"]')
	await routing.getByRole('button', { name: 'Rule', exact: true }).click()
	await page.waitForFunction(() => [...document.querySelectorAll('[role="group"][aria-label="Routing"] button')]
		.some(button => button.textContent.trim() === 'Rule' && button.getAttribute('aria-pressed') === 'true' && !button.disabled),
	null, { timeout: CONNECT_TIMEOUT_MS })
	assert.deepEqual(errors, [])
})

test('a logged subscription address is masked on the logs page and in the export', { timeout: 60_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', 'updating provider')
	const row = '.log-row[title*="updating provider"]'
	await page.waitForSelector(row, { timeout: STEP_TIMEOUT_MS })
	const shown = await page.getAttribute(row, 'title')
	assert.match(shown, /https:\/\/sub\.example\.test\/sub\/\[REDACTED\]\?token=\[REDACTED\]&flag=1/)
	assert.doesNotMatch(await page.textContent('.logs-page'), new RegExp(SECRET))

	await page.fill('#log-search', '')
	await page.waitForFunction(() => document.querySelectorAll('.log-row[title]').length > 1)
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `logs-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })

	const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-export')])
	assert.match(download.suggestedFilename(), /^Quenmoor-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-\d{3}Z\.log$/)
	const exported = await readFile(await download.path(), 'utf8')
	assert.match(exported, /updating provider from https:\/\/sub\.example\.test\/sub\/\[REDACTED\]\?token=\[REDACTED\]&flag=1/)
	assert.doesNotMatch(exported, new RegExp(SECRET))
	assert.ok(exported.endsWith('\n'))
	assert.equal((await page.textContent('#log-feedback'))?.trim(), 'Logs exported')

	// Following the newest lines, the page stays at the end as lines of
	// their own heights arrive.
	// (Nothing listens on these ports: each request is one refused line.)
	let last = 0
	for (let i = 0; i < 3; i++) {
		last = await freeLoopbackPort()
		await requestThroughProxy(proxyPort, `http://127.0.0.1:${last}/`).catch(() => undefined)
	}
	const newest = `.log-row[title*="127.0.0.1:${last} via"]`
	await page.waitForSelector(newest, { timeout: STEP_TIMEOUT_MS })
	await page.waitForFunction(selector => {
		const table = document.querySelector('.logs-page__table')
		const row = document.querySelector(selector)?.getBoundingClientRect()
		return table.scrollHeight - table.scrollTop - table.clientHeight <= 1 && row && row.bottom <= table.getBoundingClientRect().bottom + 1
	}, newest, { timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(errors, [])
})

test('the rules view lists the subscription\'s rules with their sources', { timeout: 60_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="connections"]')
	await page.click('#connections-view button:has-text("Rules")')
	await page.waitForSelector('.rules tbody tr', { timeout: STEP_TIMEOUT_MS })
	const rows = await page.$$eval('.rules tbody tr', items => items.map(row => [...row.querySelectorAll('td')].map(cell => cell.textContent.trim())))
	assert.deepEqual(rows.at(-1), ['FINAL', '*', rows.at(-1)[2], 'Fallback'])
	assert.ok(rows.every(row => row[3] !== 'Application'), 'no application has a policy, so no policy rule is listed')
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `rules-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })
	await page.fill('#rules-search', 'final')
	await page.waitForFunction(() => document.querySelectorAll('.rules tbody tr').length === 1)
	assert.equal((await page.textContent('#rules-count'))?.trim(), '1 entry')
	assert.deepEqual(errors, [])
})

test('the speed window shows the rate while a download flows', { timeout: 60_000 }, async () => {
	const { context, errors } = browser
	const speed = await context.newPage()
	const speedErrors = []
	speed.on('pageerror', error => speedErrors.push(error.message))
	try {
		// The window's own size.
		await speed.setViewportSize({ width: 136, height: 40 })
		await speed.goto(await speedUrl)
		const running = download(`http://127.0.0.1:${source.address().port}/speed.bin`)
		await waitForValue(() => running.received, received => received > 0, 'the first bytes through the proxy')
		const shown = () => speed.evaluate(() => ({
			down: document.getElementById('down')?.textContent,
			up: document.getElementById('up')?.textContent,
			idle: document.getElementById('speed')?.classList.contains('idle'),
		}))
		const flowing = await waitForValue(shown, value => /^[\d.]+ (KB|MB)\/s$/.test(value.down ?? ''), 'the download rate in the speed window')
		assert.equal(flowing.idle, false)
		assert.match(flowing.up, /^[\d.]+ (B|KB|MB)\/s$/)
		// A press on the figures lands on the panel, which drags the window.
		assert.equal(await speed.evaluate(() => {
			const box = document.getElementById('down').getBoundingClientRect()
			return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)?.id
		}), 'speed')
		await screenshot(speed, 'speed-window')
		running.socket.destroy()
		await running.ended
		await waitForValue(shown, value => value.down === '0 B/s', 'the rate back at rest after the download')
	} finally {
		await speed.close()
	}
	assert.deepEqual([...errors, ...speedErrors], [])
})
