// The desktop window: the real client opens its WebKitGTK window on a
// private X server with a private session bus (both started and stopped by
// this test), serves the page through its page server with the page's real
// policy, and the page is driven by its visible labels through WebKit's
// remote inspector on loopback. A subscription is imported, its source
// editor opened from the card's menu: the line numbers stand beside the
// text, level with their lines, and the policy refused nothing, neither as
// the page was told ("securitypolicyviolation") nor in its console, and the
// import's YAML reader ran in its worker. Closed
// to the tray, the window's page connects through the stand-in core; shown
// again by a second start, it greets the user with no notice of that time.

import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	CLIENT, clientEnvironment, CONNECT_TIMEOUT_MS, freeLoopbackPort, IMPORT_TIMEOUT_MS, ONE_NODE_CLASH, SCREENSHOT_DIR, START_TIMEOUT_MS,
	startEndpoints, startSessionBus, startXvfb, stop, USERS_PROXY, Workspace, writeProxyValues,
} from './support.mjs'
import { inspectWindow } from './webkit-inspector.mjs'

const have = tool => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0
const skip = have('Xvfb') && have('dbus-daemon') ? false : 'needs Xvfb and dbus-daemon'
// The window module and its web process under the sanitizer build on a
// loaded machine take a while to show the first page.
const WINDOW_TIMEOUT_MS = 90_000

const workspace = new Workspace()
let client
let clientEnv
let display = ''
let page

// Runs in the page: the element a new user would act on, found by its
// visible text among `selector`'s matches.
const BY_TEXT = `(selector, text) => [...document.querySelectorAll(selector)].find(element => element.textContent.trim() === text)`

// Types into a field as the keyboard does: the value, then its input event.
function fill(selector, value) {
	return page.evaluate(`(() => {
		const field = document.querySelector(${JSON.stringify(selector)})
		field.value = ${JSON.stringify(value)}
		field.dispatchEvent(new Event('input', { bubbles: true }))
		field.dispatchEvent(new Event('change', { bubbles: true }))
	})()`)
}

before(async () => {
	if (skip) {
		return
	}
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), ONE_NODE_CLASH)
	const endpoints = await startEndpoints(workspace, fixtures)
	display = await startXvfb(workspace)
	const bus = await startSessionBus(workspace)
	const inspector = await freeLoopbackPort()
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const { env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort: await freeLoopbackPort(), allowLan: false }))
	clientEnv = env
	Object.assign(env, {
		DISPLAY: display,
		DBUS_SESSION_BUS_ADDRESS: bus,
		WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}`,
		// The compositor is not needed to render under Xvfb.
		WEBKIT_DISABLE_COMPOSITING_MODE: '1',
		NO_AT_BRIDGE: '1',
	})
	client = workspace.spawn(CLIENT, [], env)
	page = await inspectWindow(inspector, WINDOW_TIMEOUT_MS)
	await page.waitFor(`document.querySelector('[data-page="sub"]') !== null`, 'the window shows the page', WINDOW_TIMEOUT_MS)
	// From here on, what the page's policy refuses is kept where the test
	// reads it.
	await page.evaluate(`(() => {
		window.__policyViolations = []
		document.addEventListener('securitypolicyviolation', event => {
			window.__policyViolations.push(event.violatedDirective + ' ' + event.blockedURI + ' ' + event.sourceFile + ':' + event.lineNumber)
		})
	})()`)
	await page.evaluate(`document.querySelector('[data-page="sub"]').click()`)
	await page.waitFor(`document.querySelector('#add-subscription-button') !== null`, 'the subscriptions page')
	await page.evaluate(`document.querySelector('#add-subscription-button').click()`)
	await page.waitFor(`document.querySelector('#add-subscription[open] input[name="url"]') !== null`, 'the add dialog')
	await fill('#add-subscription input[name="name"]', 'Daily')
	await fill('#add-subscription input[name="url"]', `${endpoints.baseUrls.https}/sub/clash.yaml`)
	await page.evaluate(`document.querySelector('#add-subscription button[type="submit"]').click()`)
	await page.waitFor(`document.querySelector('[data-subscription="Daily"]') !== null
		|| document.querySelector('#add-subscription [role="alert"]')?.textContent`, 'the import', IMPORT_TIMEOUT_MS)
	const refusal = await page.evaluate(`document.querySelector('#add-subscription [role="alert"]')?.textContent ?? ''`)
	assert.equal(refusal, '', `the import was refused: ${refusal}\n${workspace.output.slice(-10_000)}`)
}, { timeout: START_TIMEOUT_MS + WINDOW_TIMEOUT_MS + IMPORT_TIMEOUT_MS + 60_000 })

after(async () => {
	page?.close()
	// The client first, while its X server and bus are still there.
	await stop(client)
	await workspace.close()
})

test('the source editor in the window shows its line numbers beside the text, and the page\'s policy refuses nothing', { skip, timeout: 120_000 }, async () => {
	await page.waitFor(`document.querySelector('#add-subscription[open]') === null`, 'the add dialog closes')
	await page.evaluate(`(() => {
		const card = document.querySelector('[data-subscription="Daily"]')
		const box = card.getBoundingClientRect()
		card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: box.left + 20, clientY: box.top + 20 }))
	})()`)
	await page.waitFor(`(${BY_TEXT})('.card-menu [role="menuitem"]', 'Edit subscription') !== undefined`, 'the card\'s menu')
	await page.evaluate(`(${BY_TEXT})('.card-menu [role="menuitem"]', 'Edit subscription').click()`)
	await page.waitFor(`document.querySelector('#profile-editor[open] .cm-content .cm-line') !== null`, 'the source editor')
	const boxes = await page.evaluate(`(() => {
		const box = element => {
			const { left, right, top } = element.getBoundingClientRect()
			return { left, right, top }
		}
		const editor = document.querySelector('#profile-editor')
		const numberOne = [...editor.querySelectorAll('.cm-lineNumbers .cm-gutterElement')]
			.find(element => element.textContent.trim() === '1')
		return {
			gutter: box(editor.querySelector('.cm-gutters')),
			content: box(editor.querySelector('.cm-content')),
			numberOne: numberOne ? box(numberOne) : null,
			lineOne: box(editor.querySelector('.cm-line')),
		}
	})()`)
	if (have('import')) {
		await mkdir(SCREENSHOT_DIR, { recursive: true })
		spawnSync('import', ['-display', display, '-window', 'root', path.join(SCREENSHOT_DIR, 'window-source-editor.png')], { timeout: 10_000 })
	}
	assert.ok(boxes.gutter.right <= boxes.content.left + 1, `the gutter ${JSON.stringify(boxes.gutter)} stands left of the text ${JSON.stringify(boxes.content)}`)
	assert.ok(boxes.numberOne && Math.abs(boxes.numberOne.top - boxes.lineOne.top) < 4,
		`line 1's number ${JSON.stringify(boxes.numberOne)} stands level with line 1 ${JSON.stringify(boxes.lineOne)}`)
	assert.deepEqual(await page.evaluate('window.__policyViolations'), [])
	const refused = page.console.filter(({ source, text }) => source === 'security' || /Content Security Policy/i.test(text))
	assert.deepEqual(refused, [])
	// The import read its YAML in the page's worker, a script of the app's
	// own scheme: a worker that did not start says so here.
	assert.deepEqual(page.console.filter(({ text }) => /YAML reader/.test(text)), [])
})

test('a notice made while the window was closed to the tray does not greet the user when it is shown again', { skip, timeout: 180_000 }, async () => {
	const onScreen = `document.visibilityState === 'visible'`
	await page.evaluate(`document.querySelector('#profile-editor')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`)
	await page.evaluate(`document.querySelector('[data-page="home"]').click()`)
	await page.waitFor(`document.querySelector('#connect-toggle') !== null && document.querySelector('dialog[open]') === null`, 'the overview')
	await page.evaluate(`document.querySelector('[aria-label="Close to tray"]').click()`)
	await page.waitFor(`!(${onScreen})`, 'the window hidden')
	await page.evaluate(`document.querySelector('#connect-toggle').click()`)
	await page.waitFor(`document.querySelector('#connection-title')?.textContent?.trim() === 'Connected'`, 'connected while hidden', CONNECT_TIMEOUT_MS)
	// A later start hands over and shows the running client's window.
	workspace.spawn(CLIENT, [], clientEnv)
	await page.waitFor(onScreen, 'the window shown again', WINDOW_TIMEOUT_MS)
	const notices = []
	for (let look = 0; look < 10; look++) {
		notices.push(await page.evaluate(`document.querySelector('.notice')?.textContent?.trim() ?? ''`))
		await new Promise(resolve => setTimeout(resolve, 200))
	}
	assert.deepEqual(notices.filter(Boolean), [])
	assert.equal(await page.evaluate(`document.querySelector('#connection-title')?.textContent?.trim()`), 'Connected')
})
