// End-to-end test of the command bridge: the real native client, run
// headless, serves the built page to Debian's Chromium over loopback; the
// page connects back through the WebSocket transport.
//
// Run from web/ with `npm run e2e` after `npm run build` and the native
// build. QUENMOOR_CLIENT names the client binary (default
// ../build/src/quenmoor, relative to web/).

import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { after, before, test } from 'node:test'

import { chromium } from 'playwright-core'

const WEB_DIR = path.resolve(import.meta.dirname, '..')
const CLIENT = process.env.QUENMOOR_CLIENT
	? path.resolve(process.cwd(), process.env.QUENMOOR_CLIENT)
	: path.resolve(WEB_DIR, '../build/src/quenmoor')
const URL_LINE = /^main: (http:\/\/127\.0\.0\.1:\d+\/\S*#token=[0-9a-f]{64})$/
const DEEP_LINK = 'quenmoor://e2e-check'
const START_TIMEOUT_MS = 30_000
const STEP_TIMEOUT_MS = 15_000

const CHROMIUM_ARGS = [
	'--headless',
	'--no-sandbox',
	'--disable-gpu',
	'--disable-quic',
	'--no-first-run',
	'--disable-background-networking',
	'--disable-component-update',
	'--disable-sync',
]

const temporaryDirs = []
let clientEnv
let client
let clientOutput = ''
let context
let page
const pageErrors = []

async function freshDir(prefix) {
	const dir = await mkdtemp(path.join(tmpdir(), prefix))
	temporaryDirs.push(dir)
	return dir
}

// Starts the client with `args` and keeps its output for failure messages.
// Standard output is left to the caller when `readStdout` is set.
function startClient(args, { readStdout = false } = {}) {
	const child = spawn(CLIENT, args, { env: clientEnv, stdio: ['ignore', 'pipe', 'pipe'] })
	const keep = text => {
		clientOutput += text
	}
	child.stderr.setEncoding('utf8').on('data', keep)
	if (!readStdout) {
		child.stdout.setEncoding('utf8').on('data', keep)
	}
	child.on('error', error => keep(`${CLIENT}: ${error.message}\n`))
	return child
}

function exitOf(child) {
	return new Promise(resolve => {
		if (child.exitCode !== null || child.signalCode !== null) {
			resolve({ code: child.exitCode, signal: child.signalCode })
		} else {
			child.once('exit', (code, signal) => resolve({ code, signal }))
		}
	})
}

function withTimeout(promise, ms, what) {
	let timer
	const timeout = new Promise((_, reject) => {
		timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms\n${clientOutput}`)), ms)
	})
	return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

// Reads the client's stdout until the main window's URL line.
function readPageUrl(child) {
	return new Promise((resolve, reject) => {
		const lines = createInterface({ input: child.stdout })
		lines.on('line', line => {
			clientOutput += `${line}\n`
			const match = URL_LINE.exec(line)
			if (match) {
				resolve(match[1])
			}
		})
		child.once('error', error => reject(new Error(`cannot start ${CLIENT}: ${error.message}`)))
		child.once('exit', (code, signal) => {
			reject(new Error(`client exited (${code ?? signal}) before printing its URL\n${clientOutput}`))
		})
	})
}

async function stopClient(child) {
	if (!child || child.exitCode !== null || child.signalCode !== null) {
		return
	}
	const exited = exitOf(child)
	child.kill('SIGTERM')
	const timer = setTimeout(() => child.kill('SIGKILL'), 5_000)
	await exited
	clearTimeout(timer)
}

async function textOf(selector) {
	return (await page.textContent(selector))?.trim() ?? ''
}

before(async () => {
	const dataDir = await freshDir('quenmoor-e2e-data-')
	const runtimeDir = await freshDir('quenmoor-e2e-run-')
	clientEnv = { ...process.env, QUENMOOR_DATA_DIR: dataDir, XDG_RUNTIME_DIR: runtimeDir }

	client = startClient(['--headless'], { readStdout: true })
	const url = await withTimeout(readPageUrl(client), START_TIMEOUT_MS, 'client start')

	const profileDir = await freshDir('quenmoor-e2e-chromium-')
	context = await chromium.launchPersistentContext(profileDir, {
		executablePath: '/usr/bin/chromium',
		headless: true,
		args: CHROMIUM_ARGS,
	})
	page = context.pages()[0] ?? await context.newPage()
	page.on('pageerror', error => pageErrors.push(error.message))
	page.on('console', message => {
		if (message.type() === 'error') {
			pageErrors.push(message.text())
		}
	})
	await page.goto(url)
})

after(async () => {
	await context?.close()
	await stopClient(client)
	await Promise.all(temporaryDirs.map(dir => rm(dir, { recursive: true, force: true })))
})

test('the page connects and shows the answer of a command', async () => {
	await page.waitForFunction(
		() => /^(connected|failed)\b/.test(document.querySelector('#bridge-status')?.textContent?.trim() ?? ''),
		null,
		{ timeout: STEP_TIMEOUT_MS },
	)
	const status = await textOf('#bridge-status')
	assert.match(status, /^connected \d+\.\d+\.\d+/, `bridge status: ${status}`)
	assert.ok(!page.url().includes('token='), `the token stays visible in ${page.url()}`)
	assert.deepEqual(pageErrors, [])
})

test('an event from the native side reaches the page', async () => {
	const second = startClient([DEEP_LINK])
	try {
		await page.waitForFunction(
			expected => document.querySelector('#last-event')?.textContent?.includes(expected) ?? false,
			DEEP_LINK,
			{ timeout: STEP_TIMEOUT_MS },
		)
		// The second start only hands its link over; it must not stay up.
		await withTimeout(exitOf(second), STEP_TIMEOUT_MS, 'second client start')
	} finally {
		await stopClient(second)
	}
	assert.match(await textOf('#last-event'), new RegExp(DEEP_LINK.replace(/[.:/]/g, '\\$&')))
	assert.deepEqual(pageErrors, [])
})
