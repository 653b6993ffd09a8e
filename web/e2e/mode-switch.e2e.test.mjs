// Switching the proxy handling of a running connection, with the real
// headless client, the stand-in core and the stand-in TUN service (installed
// by the client itself on the first switch to TUN), seen from two pages:
// after each switch the core runs where the chosen handling says (in the
// service for TUN, beside the client for the system proxy), both pages say
// the same, and while the core is being started again neither says
// Connected. A switch to manual handling and back, which starts the core
// again, is the same connection: its age and its traffic totals go on.

import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { createServer } from 'node:http'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'

import {
	CLIENT, CONNECT_TIMEOUT_MS, connectedFor, freeLoopbackPort, launchBrowser, requestThroughProxy, screenshot, startConnectedClient,
	STEP_TIMEOUT_MS, waitForValue, Workspace,
} from './support.mjs'

const run = promisify(execFile)
const TUN_SERVICE = path.join(path.dirname(CLIENT), 'velmora-tun-service')
const workspace = new Workspace()
let browser
let client
let second
let serviceEnv
let stateDir
let target

// What a request to the loopback target brings down.
const TARGET_BYTES = 256 * 1024
const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }

const title = page => page.evaluate(() => document.querySelector('#connection-title')?.textContent?.trim())

// The programs running as children of `pid`, by name.
async function childNames(pid) {
	const { stdout } = await run('ps', ['-o', 'comm=', '--ppid', String(pid)]).catch(() => ({ stdout: '' }))
	return stdout.split('\n').map(line => line.trim()).filter(Boolean)
}

async function servicePid() {
	return Number.parseInt(await readFile(path.join(stateDir, 'serve.pid'), 'utf8'))
}

// Where the core runs now: "client", "service", or "none" while it is
// being replaced.
async function coreHome() {
	const inClient = (await childNames(client.child.pid)).includes('velmora-core')
	const inService = await servicePid().then(async pid => (await childNames(pid)).includes('velmora-core'), () => false)
	return inClient && !inService ? 'client' : inService && !inClient ? 'service' : inClient ? 'both' : 'none'
}

// The session's download total the overview shows, in bytes.
async function sessionDown(page) {
	const text = await page.textContent('.traffic__foot span:first-child') ?? ''
	const match = /down ([\d.]+) (B|KB|MB|GB)/.exec(text)
	assert.ok(match, text)
	return Number(match[1]) * UNITS[match[2]]
}

// Downloads from the loopback target through the proxy port; answers the
// overview's total once it counts the download.
async function downloadThrough(page, before) {
	assert.match(await requestThroughProxy(client.proxyPort, `http://127.0.0.1:${target.address().port}/body`), /^HTTP\/1\.1 200/)
	return waitForValue(() => sessionDown(page), total => total >= before + TARGET_BYTES * 0.9, 'the session total after a download')
}

async function chooseHandling(page, label) {
	await page.click('[data-page="home"]')
	await page.click(`[role="group"][aria-label="Proxy handling"] button:has-text("${label}")`)
}

// Both pages say Connected, with the handling chosen, and nothing is left
// to do: the page that switched takes choices again (it held them while the
// switch ran, which for manual handling begins with a disconnect).
async function bothSettled(label) {
	for (const page of [browser.page, second]) {
		await page.waitForFunction(expected => {
			const pressed = document.querySelector('[role="group"][aria-label="Proxy handling"] button[aria-pressed="true"]')
			return document.querySelector('#connection-title')?.textContent?.trim() === 'Connected'
				&& pressed?.textContent?.trim() === expected && !pressed.disabled
		}, label, { timeout: CONNECT_TIMEOUT_MS })
	}
}

before(async () => {
	target = createServer((request, response) => response.end(Buffer.alloc(TARGET_BYTES, 7)))
	await new Promise(resolve => target.listen(0, '127.0.0.1', resolve))
	const serviceDir = await workspace.dir('quenmoor-e2e-tun-')
	stateDir = path.join(serviceDir, 'state')
	const behaviour = path.join(serviceDir, 'behaviour.json')
	const port = await freeLoopbackPort()
	await writeFile(behaviour, JSON.stringify({ port, state_dir: stateDir, ready_delay_ms: 300 }))
	browser = await launchBrowser(workspace)
	client = await startConnectedClient(workspace, browser.page, {
		prepare: async env => {
			// The client installs the service as root would, with this
			// behaviour, and reaches it on its own port.
			env.QUENMOOR_TUN_SERVICE_BEHAVIOUR = behaviour
			const endpoints = JSON.parse(await readFile(env.QUENMOOR_ENDPOINTS, 'utf8'))
			const moved = path.join(serviceDir, 'endpoints.json')
			await writeFile(moved, JSON.stringify({ ...endpoints, tunServicePort: port }))
			env.QUENMOOR_ENDPOINTS = moved
			serviceEnv = { ...env }
		},
	})
	second = await browser.context.newPage()
	second.on('pageerror', error => browser.errors.push(error.message))
	await second.goto(client.url)
	await second.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: STEP_TIMEOUT_MS })
})

after(async () => {
	await browser?.context.close()
	await new Promise(resolve => target ? target.close(resolve) : resolve())
	// The listener the install started outlives the client: end it.
	if (serviceEnv) {
		await run(TUN_SERVICE, ['--uninstall'], { env: serviceEnv }).catch(() => undefined)
	}
	await workspace.close()
})

test('after switching to TUN and back the core runs where the handling says, and both pages agree', { timeout: 240_000 }, async () => {
	const { page, errors } = browser
	assert.equal(await coreHome(), 'client')
	await page.click('[data-page="home"]')
	const upBefore = await waitForValue(() => connectedFor(page), seconds => seconds >= 1, 'the connection\'s age')

	await chooseHandling(page, 'TUN')
	await bothSettled('TUN')
	assert.equal(await waitForValue(coreHome, home => home === 'service', 'the core in the TUN service'), 'service')

	for (let round = 1; round <= 2; round++) {
		await chooseHandling(page, 'System proxy')
		await bothSettled('System proxy')
		assert.equal(await coreHome(), 'client', `round ${round}: the system proxy's core runs beside the client`)
		if (round === 1) {
			await chooseHandling(page, 'TUN')
			await bothSettled('TUN')
		}
	}
	await screenshot(page, 'mode-switch-system')
	// The switches are one connection: its age goes on.
	await page.click('[data-page="home"]')
	assert.ok(await connectedFor(page) > upBefore, 'the connection\'s age after the switches')

	// A few seconds later nothing has been started again behind the pages.
	const pid = (await run('pgrep', ['-P', String(client.child.pid), '-x', 'velmora-core'])).stdout.trim()
	await new Promise(resolve => setTimeout(resolve, 6_000))
	assert.equal((await run('pgrep', ['-P', String(client.child.pid), '-x', 'velmora-core'])).stdout.trim(), pid)
	for (const shown of [page, second]) {
		assert.equal(await title(shown), 'Connected')
		await shown.click('[data-page="logs"]')
		await shown.fill('#log-search', 'Recovery attempt')
		await shown.waitForTimeout(300)
		assert.deepEqual(await shown.$$eval('.log-row[title]', rows => rows.map(row => row.title)), [])
		await shown.fill('#log-search', '')
		await shown.click('[data-page="home"]')
	}
	assert.deepEqual(errors, [])
})

test('a switch to manual handling and back goes on with the connection\'s age and traffic totals', { timeout: 240_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="home"]')
	let down = await downloadThrough(page, await sessionDown(page))
	let age = await connectedFor(page)
	for (const label of ['Manual', 'System proxy']) {
		await chooseHandling(page, label)
		await bothSettled(label)
		const after = await connectedFor(page)
		assert.ok(after >= age, `${label}: connected for ${after} s, ${age} s before the switch`)
		assert.ok(await sessionDown(page) >= down, `${label}: the session's total went back`)
		down = await downloadThrough(page, down)
		age = after
	}
	assert.ok(await connectedFor(second) >= age, 'the other page shows the same connection')
	assert.deepEqual(errors, [])
})

test('while the core is started again after it ended, neither page says Connected', { timeout: 120_000 }, async () => {
	const RESTARTING = 'Reconnecting, attempt 1 of 5'
	const { page, errors } = browser
	const seen = { page: [], second: [] }
	const watchTitles = (shown, into) => shown.exposeFunction(`titleSeen_${into}`, text => seen[into].push(text))
		.then(() => shown.evaluate(name => {
			const target = document.querySelector('#connection-title')
			new MutationObserver(() => window[name](target.textContent.trim())).observe(target, { childList: true, characterData: true, subtree: true })
		}, `titleSeen_${into}`))
	await watchTitles(page, 'page')
	await watchTitles(second, 'second')
	const pid = (await run('pgrep', ['-P', String(client.child.pid), '-x', 'velmora-core'])).stdout.trim()
	assert.notEqual(pid, '')
	process.kill(Number(pid), 'SIGKILL')
	for (const [name, shown] of [['page', page], ['second', second]]) {
		await waitForValue(() => seen[name], titles => titles.includes(RESTARTING), `${name} says ${RESTARTING}`)
		await shown.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
			{ timeout: CONNECT_TIMEOUT_MS })
	}
	// From the end to the new start the pages said which attempt the
	// restart is, and Connected only once the new core served.
	for (const titles of Object.values(seen)) {
		const first = titles.indexOf(RESTARTING)
		assert.ok(titles.slice(first, titles.lastIndexOf('Connected')).every(text => text !== 'Connected'), titles.join(' > '))
	}
	assert.equal(await coreHome(), 'client')
	assert.deepEqual(errors, [])
})

test('once the TUN service stopped, the system proxy connects without it, and TUN runs the service again', { timeout: 240_000 }, async () => {
	const { page, errors } = browser
	await chooseHandling(page, 'TUN')
	await bothSettled('TUN')
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connect-toggle')?.textContent?.trim() === 'Connect', null,
		{ timeout: STEP_TIMEOUT_MS })
	// The listener ends, its key left where the client keeps it: nothing
	// blocks any traffic, and nothing needs the service to connect beside it.
	const pid = await servicePid()
	process.kill(pid, 'SIGTERM')
	await waitForValue(() => run('kill', ['-0', String(pid)]).then(() => true, () => false), alive => !alive, 'the service ended')
	await chooseHandling(page, 'System proxy')
	await page.click('#connect-toggle')
	await bothSettled('System proxy')
	assert.equal(await coreHome(), 'client')
	assert.doesNotMatch(await page.textContent('.hero'), /TUN service/)
	// A live change of the system proxy's profile replaces its core without
	// the service too.
	await page.click(`[role="group"][aria-label="Routing"] button:has-text("Global")`)
	await page.waitForFunction(() => {
		const pressed = document.querySelector('[role="group"][aria-label="Routing"] button[aria-pressed="true"]')
		return pressed?.textContent?.trim() === 'Global' && !pressed.disabled
	}, null, { timeout: CONNECT_TIMEOUT_MS })
	await bothSettled('System proxy')
	assert.equal(await waitForValue(coreHome, home => home === 'client', 'the core beside the client'), 'client')
	await screenshot(page, 'mode-switch-service-stopped')
	// TUN asks for the service and runs it again.
	await chooseHandling(page, 'TUN')
	await bothSettled('TUN')
	assert.equal(await waitForValue(coreHome, home => home === 'service', 'the core in the TUN service'), 'service')
	assert.deepEqual(errors, [])
})
