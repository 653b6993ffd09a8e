// Helpers of the browser tests: the real headless client and its
// stand-ins, Debian's Chromium, temporary folders, and the file store of the
// desktop's proxy values. Everything listens on loopback only.

import { execFile, spawn } from 'node:child_process'
import { access, chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { connect, createServer } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { promisify } from 'node:util'

import { chromium } from 'playwright-core'

export const WEB_DIR = path.resolve(import.meta.dirname, '..')
export const CLIENT = process.env.QUENMOOR_CLIENT
	? path.resolve(process.cwd(), process.env.QUENMOOR_CLIENT)
	: path.resolve(WEB_DIR, '../build/src/quenmoor')
// The stand-in endpoints server is built beside the tools of the same tree.
export const ENDPOINTS = path.resolve(path.dirname(CLIENT), '../tools/endpoints/quenmoor-test-endpoints')
// Screenshots the tests take for people to look at; never committed.
export const SCREENSHOT_DIR = process.env.QUENMOOR_SCREENSHOT_DIR ?? path.join(tmpdir(), 'quenmoor-e2e-screenshots')
export const START_TIMEOUT_MS = 30_000
export const STEP_TIMEOUT_MS = 20_000

const URL_LINE = /^main: (http:\/\/127\.0\.0\.1:\d+\/\S*#token=[0-9a-f]{64})$/
const CHROMIUM_ARGS = [
	'--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
	'--disable-background-networking', '--disable-component-update', '--disable-sync',
]

export class Workspace {
	dirs = []
	children = []
	output = ''

	async dir(prefix) {
		const dir = await mkdtemp(path.join(tmpdir(), prefix))
		this.dirs.push(dir)
		return dir
	}

	keep(text) {
		this.output += text
		if (this.output.length > 200_000) {
			this.output = this.output.slice(-100_000)
		}
	}

	spawn(program, args, env, { readStdout = false } = {}) {
		const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
		child.stderr.setEncoding('utf8').on('data', text => this.keep(text))
		if (!readStdout) {
			child.stdout.setEncoding('utf8').on('data', text => this.keep(text))
		}
		child.on('error', error => this.keep(`${program}: ${error.message}\n`))
		this.children.push(child)
		return child
	}

	async close() {
		await Promise.all(this.children.map(stop))
		await Promise.all(this.dirs.map(dir => rm(dir, { recursive: true, force: true })))
	}
}

export function exitOf(child) {
	return new Promise(resolve => {
		if (child.exitCode !== null || child.signalCode !== null) {
			resolve({ code: child.exitCode, signal: child.signalCode })
		} else {
			child.once('exit', (code, signal) => resolve({ code, signal }))
		}
	})
}

export async function stop(child) {
	if (!child || child.exitCode !== null || child.signalCode !== null) {
		return
	}
	const exited = exitOf(child)
	child.kill('SIGTERM')
	const timer = setTimeout(() => child.kill('SIGKILL'), 5_000)
	await exited
	clearTimeout(timer)
}

export function withTimeout(promise, ms, what, workspace) {
	let timer
	const timeout = new Promise((_, reject) => {
		timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms\n${workspace?.output ?? ''}`)), ms)
	})
	return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

// Polls `probe` until it answers a value that `accept` takes; a time-out
// reports the last value seen.
export async function waitForValue(probe, accept, what, ms = STEP_TIMEOUT_MS) {
	const deadline = Date.now() + ms
	let last
	for (;;) {
		last = await probe()
		if (accept(last)) {
			return last
		}
		if (Date.now() > deadline) {
			throw new Error(`${what}: still ${JSON.stringify(last)} after ${ms} ms`)
		}
		await new Promise(resolve => setTimeout(resolve, 50))
	}
}

// Reads a child's stdout until a line matches; answers the match.
export function readLine(child, pattern, workspace) {
	return new Promise((resolve, reject) => {
		const lines = createInterface({ input: child.stdout })
		lines.on('line', line => {
			workspace.keep(`${line}\n`)
			const match = pattern.exec(line)
			if (match) {
				resolve(match)
			}
		})
		child.once('exit', (code, signal) => reject(new Error(`exited (${code ?? signal}) before printing ${pattern}\n${workspace.output}`)))
	})
}

// A private X server on a display it picks itself; answers the display.
export async function startXvfb(workspace) {
	const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'],
		{ stdio: ['ignore', 'ignore', 'pipe', 'pipe'] })
	workspace.children.push(child)
	child.stderr.setEncoding('utf8').on('data', text => workspace.keep(text))
	const number = await withTimeout(new Promise((resolve, reject) => {
		let text = ''
		child.stdio[3].setEncoding('utf8').on('data', chunk => {
			text += chunk
			if (text.includes('\n')) {
				resolve(text.trim())
			}
		})
		child.once('exit', code => reject(new Error(`Xvfb exited (${code})`)))
	}), START_TIMEOUT_MS, 'Xvfb start', workspace)
	return `:${number}`
}

// A private session bus, never the user's; answers its address.
export async function startSessionBus(workspace) {
	const child = workspace.spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], process.env,
		{ readStdout: true })
	const [address] = await withTimeout(readLine(child, /^unix:\S+$/, workspace), START_TIMEOUT_MS, 'session bus start', workspace)
	return address
}

// One HTTP request through the proxy port on loopback, absolute form;
// answers the whole answer as text.
export function requestThroughProxy(port, url) {
	return new Promise((resolve, reject) => {
		const socket = connect(port, '127.0.0.1', () => {
			socket.write(`GET ${url} HTTP/1.1\r\nHost: ${new URL(url).host}\r\nConnection: close\r\n\r\n`)
		})
		let answer = ''
		socket.setEncoding('utf8').on('data', chunk => {
			answer += chunk
		})
		socket.on('end', () => resolve(answer))
		socket.on('error', reject)
		socket.setTimeout(STEP_TIMEOUT_MS, () => socket.destroy(new Error('proxy request timed out')))
	})
}

// A node's server that answers: it takes each connection and closes it, as
// much as a group's connect test needs. Kept in `servers`, which the caller
// closes.
export async function answeringPort(servers) {
	const server = createServer(socket => socket.end())
	await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
	servers.push(server)
	return server.address().port
}

export async function freeLoopbackPort() {
	const server = createServer()
	await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
	const { port } = server.address()
	await new Promise(resolve => server.close(resolve))
	return port
}

// Starts the loopback stand-in for every outside address; answers its
// description (server.json).
export async function startEndpoints(workspace, fixtures) {
	const state = path.join(await workspace.dir('quenmoor-e2e-endpoints-'), 'state')
	const args = ['--state', state, ...(fixtures ? ['--fixtures', fixtures] : [])]
	const child = workspace.spawn(ENDPOINTS, args, process.env, { readStdout: true })
	const [, serverFile] = await withTimeout(readLine(child, /^ready (.+)$/, workspace), START_TIMEOUT_MS, 'endpoints start', workspace)
	return { child, ...JSON.parse(await readFile(serverFile, 'utf8')) }
}

// Starts the headless client; answers the child and its main page URL.
// `launcher`, when given, is the program and arguments the client's command
// line is handed to (the client's path, then `args`).
export async function startClient(workspace, env, args = ['--headless'], launcher = []) {
	const [program, ...rest] = [...launcher, CLIENT, ...args]
	const child = workspace.spawn(program, rest, env, { readStdout: true })
	const [, url] = await withTimeout(readLine(child, URL_LINE, workspace), START_TIMEOUT_MS, 'client start', workspace)
	return { child, url }
}

// The stand-in endpoints serving `files` (name to text) under /sub/, and a
// headless client using them with the desktop's proxy values in a file of
// their own; answers the endpoints and the client's main page URL.
export async function startClientServing(workspace, files) {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	for (const [name, text] of Object.entries(files)) {
		await writeFile(path.join(fixtures, name), text)
	}
	const endpoints = await startEndpoints(workspace, fixtures)
	const { env } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	})
	const { url } = await startClient(workspace, env)
	return { endpoints, url, fixtures }
}

export function startSecondClient(workspace, env, args) {
	return workspace.spawn(CLIENT, args, env)
}

// The environment of a client with its own data folder and nothing of the
// desktop: no display, the proxy values kept in `proxyFile`.
export async function clientEnvironment(workspace, extra = {}) {
	const dataDir = await workspace.dir('quenmoor-e2e-data-')
	const runtimeDir = await workspace.dir('quenmoor-e2e-run-')
	const env = { ...process.env, QUENMOOR_DATA_DIR: dataDir, XDG_RUNTIME_DIR: runtimeDir, ...extra }
	for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'QUENMOOR_BRIDGE_PORT', 'QUENMOOR_CORE_BEHAVIOUR']) {
		delete env[name]
	}
	return { env, dataDir }
}

export async function launchBrowser(workspace) {
	const profile = await workspace.dir('quenmoor-e2e-chromium-')
	const context = await chromium.launchPersistentContext(profile, {
		executablePath: '/usr/bin/chromium',
		headless: true,
		args: CHROMIUM_ARGS,
		viewport: { width: 980, height: 760 },
	})
	const page = context.pages()[0] ?? await context.newPage()
	const errors = []
	page.on('pageerror', error => errors.push(error.message))
	page.on('console', message => {
		if (message.type() === 'error') {
			errors.push(message.text())
		}
	})
	return { context, page, errors }
}

export async function screenshot(page, name) {
	await mkdir(SCREENSHOT_DIR, { recursive: true })
	const file = path.join(SCREENSHOT_DIR, `${name}.png`)
	// Transitions are finished first: a theme switch caught half-way shows
	// colours neither theme has.
	await page.screenshot({ path: file, animations: 'disabled' })
	return file
}

// The desktop's proxy values as the client's file store keeps them: text
// values as UTF-16LE with a terminating zero, numbers as 32-bit little
// endian, both in lower-case hex.
function textHex(text) {
	return Buffer.concat([Buffer.from(text, 'utf16le'), Buffer.alloc(2)]).toString('hex')
}

function numberHex(number) {
	const bytes = Buffer.alloc(4)
	bytes.writeUInt32LE(number)
	return bytes.toString('hex')
}

export const USERS_PROXY = {
	ProxyEnable: { data: numberHex(0), type: 'dword' },
	ProxyServer: { data: textHex('10.20.30.40:3128'), type: 'sz' },
	ProxyOverride: { data: textHex('*.corp.example;<local>'), type: 'sz' },
	AutoConfigURL: { data: textHex('http://wpad.corp.example/proxy.pac'), type: 'sz' },
}

// The subscription list as the client stores it, each record's profile and
// source read back from the files the list names them by
// ("storedBodies" {member: digest}, "subscription-sources/<digest>.source").
export async function storedSubscriptions(dataDir) {
	const list = JSON.parse(await readFile(path.join(dataDir, 'subscriptions.json'), 'utf8'))
	for (const record of list) {
		for (const [member, digest] of Object.entries(record.storedBodies ?? {})) {
			record[member] = await readFile(path.join(dataDir, 'subscription-sources', `${digest}.source`), 'utf8')
		}
		delete record.storedBodies
	}
	return list
}

export async function writeProxyValues(file, values) {
	await writeFile(file, JSON.stringify({ values }))
}

export async function readProxyValues(file) {
	return JSON.parse(await readFile(file, 'utf8')).values
}

export function decodeText(value) {
	const bytes = Buffer.from(value.data, 'hex')
	return bytes.subarray(0, bytes.length - 2).toString('utf16le')
}

// Adds a subscription by URL through the subscriptions page and waits until
// its card stands and the dialog closed (fetch, conversion and check done).
export async function addSubscription(page, name, url, timeout = STEP_TIMEOUT_MS, workspace = undefined) {
	// A refused import keeps the dialog open with the reason: report it. An
	// import that never ends reports what the page showed and what the
	// client and its helpers wrote.
	let refusal
	try {
		await page.click('[data-page="sub"]')
		await page.click('#add-subscription-button')
		await page.fill('#add-subscription input[name="name"]', name)
		await page.fill('#add-subscription input[name="url"]', url)
		await page.click('#add-subscription button[type="submit"]')
		refusal = await Promise.race([
			page.waitForSelector(`[data-subscription="${name}"]`, { timeout }).then(() => ''),
			page.waitForSelector('#add-subscription [role="alert"]', { timeout })
				.then(alert => alert.textContent(), () => new Promise(() => undefined)),
		])
	} catch (error) {
		await screenshot(page, `failed-import-${name}`).catch(() => undefined)
		error.message += `\nclient output:\n${workspace?.output.slice(-20_000) ?? '(not kept)'}`
		throw error
	}
	if (refusal !== '') {
		throw new Error(`adding ${name} was refused: ${refusal}`)
	}
	await page.waitForSelector('#add-subscription[open]', { state: 'detached', timeout })
}

// The longest a page's main thread may stop while it reads outside input
// (a frame a user still takes for an answering page).
export const FRAME_BOUND_MS = 500

// Starts counting the page's frames: the longest gap between two of them
// until `longestFrame` is asked.
export async function watchFrames(page) {
	await page.evaluate(() => {
		const frames = { longest: 0, running: true }
		window.__frames = frames
		let last = performance.now()
		const tick = now => {
			frames.longest = Math.max(frames.longest, now - last)
			last = now
			if (frames.running) {
				requestAnimationFrame(tick)
			}
		}
		requestAnimationFrame(tick)
	})
}

export async function longestFrame(page) {
	return page.evaluate(() => {
		window.__frames.running = false
		return window.__frames.longest
	})
}

// A subscription of one node, "Tokyo 01", that the stand-in core serves.
export const ONE_NODE_CLASH = [
	'proxies:',
	'  - {name: "Tokyo 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
	'proxy-groups:',
	'  - {name: Proxy, type: select, proxies: ["Tokyo 01"]}',
	'rules:',
	'  - MATCH,Proxy',
	'',
].join('\n')

export const CONNECT_TIMEOUT_MS = 60_000
// Fetching, converting and checking a subscription with the sanitizer build
// on a loaded machine can take a while.
export const IMPORT_TIMEOUT_MS = 90_000

// A headless client connected through the overview of `page`: the
// subscription "Daily" (`ONE_NODE_CLASH` from the stand-in endpoints), the
// proxy port a free loopback port, the desktop's proxy values the user's own
// in a file. `prepare(env)` may add to the client's environment before it
// starts; `started(child)` sees the client before the page loads;
// `imported(endpoints)` runs once the subscription is in, before the
// connect; `clash` replaces the subscription's document; `title` is the
// overview's title once the connect is done. Answers the client, its page URL,
// the proxy port and the stand-in endpoints.
export async function startConnectedClient(workspace, page, { prepare, started, imported, clash = ONE_NODE_CLASH, title = 'Connected' } = {}) {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clash)
	const endpoints = await startEndpoints(workspace, fixtures)
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const proxyPort = await freeLoopbackPort()
	const { env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	await prepare?.(env)
	const { child, url } = await startClient(workspace, env)
	started?.(child)
	await page.goto(url)
	await addSubscription(page, 'Daily', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await imported?.(endpoints)
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await page.waitForFunction(expected => document.querySelector('#connection-title')?.textContent?.trim() === expected, title,
		{ timeout: CONNECT_TIMEOUT_MS })
	return { child, url, proxyPort, dataDir }
}

// The order the settings page lists the interface languages in.
const LANGUAGE_ORDER = ['en', 'ja', 'ko', 'de', 'fr', 'ru', 'zh-CN']

// Chooses the interface language on the settings page, as a user does: it
// is the client's setting, which every page shows. Waits until the client
// stored it (in `dataDir`), then loads the page again, which comes back in
// that language; `overview` is the overview's label in it.
// Accepts the open confirmation dialog and waits until it is gone.
export async function confirmDialog(page) {
	await page.click('dialog[open] [data-confirm]')
	await page.waitForSelector('dialog[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS }).catch(() => undefined)
}

export async function chooseLanguage(page, locale, dataDir, overview) {
	await page.click('[data-page="settings"]')
	await page.click('.settings-page__categories button >> nth=0')
	await page.locator('.settings-panel [role="combobox"]').first().click()
	await page.getByRole('option').nth(LANGUAGE_ORDER.indexOf(locale)).click()
	await waitForValue(async () => JSON.parse(await readFile(path.join(dataDir, 'velmora-settings.json'), 'utf8')).locale,
		stored => stored === locale, `the language ${locale} stored`)
	await page.reload()
	await page.waitForSelector(`[data-page="home"] .nav__label:text-is("${overview}")`, { timeout: STEP_TIMEOUT_MS })
}

// "Connected for" of the overview in seconds.
export async function connectedFor(page) {
	const text = await page.textContent('.node-card__stat:has-text("Connected for") strong')
	const [hours, minutes, seconds] = (text?.trim() ?? '').split(':').map(Number)
	return hours * 3600 + minutes * 60 + seconds
}

// Whether a file or folder is there.
export async function pathExists(file) {
	try {
		await access(file)
		return true
	} catch {
		return false
	}
}

// The files of an installed client: the executable, its sidecars and its
// tray and window modules, as a release archive carries them.
const CLIENT_FILES = ['quenmoor', 'libquenmoor-tray.so', 'libquenmoor-window.so', 'velmora-core', 'sing-box-sub', 'velmora-tun-service']
const run = promisify(execFile)

// A client installed on its own in a temporary folder, copied from the
// built one without debugging sections (the update replaces that folder,
// never the build tree). Answers the folder, its executable and its version.
export async function installClientCopy(workspace) {
	const root = await workspace.dir('quenmoor-e2e-install-')
	const installed = path.join(root, 'quenmoor')
	await mkdir(installed)
	for (const name of CLIENT_FILES) {
		await run('strip', ['--strip-debug', '-o', path.join(installed, name), path.join(path.dirname(CLIENT), name)])
	}
	// The version is written once, in the front end's package.json.
	const { version } = JSON.parse(await readFile(path.join(WEB_DIR, 'package.json'), 'utf8'))
	return { installed, executable: path.join(installed, 'quenmoor'), version }
}

// The next release of `installed`: the same build with its version raised
// by one patch level (a text of the same length, written over the built-in
// one in a copy of the executable), packed as the endpoints server serves
// update packages, "quenmoor-VERSION.tar.gz" among its fixtures, which the
// server signs with its own update key. Answers the new version.
export async function makeNextRelease(workspace, installed, version, fixtures) {
	const [major, minor, patch] = version.split('.').map(Number)
	const next = `${major}.${minor}.${patch + 1}`
	if (next.length !== version.length) {
		throw new Error(`the next version of ${version} is no text of the same length`)
	}
	const release = await workspace.dir('quenmoor-e2e-release-')
	for (const name of CLIENT_FILES) {
		const bytes = await readFile(path.join(installed, name))
		if (name === 'quenmoor') {
			const from = Buffer.from(`\0${version}\0`)
			const to = Buffer.from(`\0${next}\0`)
			let at = bytes.indexOf(from)
			if (at < 0) {
				throw new Error(`the executable holds no version text ${version}`)
			}
			for (; at >= 0; at = bytes.indexOf(from, at + 1)) {
				to.copy(bytes, at)
			}
		}
		await writeFile(path.join(release, name), bytes)
		await chmod(path.join(release, name), 0o755)
	}
	await run('tar', ['-C', release, '-czf', path.join(fixtures, `quenmoor-${next}.tar.gz`), ...CLIENT_FILES])
	await rm(release, { recursive: true, force: true })
	return next
}
