// The command bridge between the real headless client and the built page
// in Debian's Chromium: the page connects through the WebSocket transport,
// shows the native state, and an event from the native side reaches it.

import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'

import {
	clientEnvironment, exitOf, launchBrowser, startClient, startSecondClient, stop, STEP_TIMEOUT_MS, withTimeout, Workspace,
} from './support.mjs'

const workspace = new Workspace()
let env
let browser

before(async () => {
	;({ env } = await clientEnvironment(workspace))
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('the page connects and shows the native connection state', async () => {
	const { page, errors } = browser
	await page.waitForFunction(
		() => document.querySelector('.title-bar [role="status"]')?.textContent?.includes('Not connected') ?? false,
		null,
		{ timeout: STEP_TIMEOUT_MS },
	)
	assert.ok(!page.url().includes('token='), `the token stays visible in ${page.url()}`)
	assert.equal(await page.getAttribute('html', 'data-theme'), 'light')
	assert.deepEqual(errors, [])
})

test('a link handed over by a second start reaches the page', async () => {
	const { page, errors } = browser
	const link = 'clash://install-config?url=https%3A%2F%2Fsub.example%2Flist&name=Handed%20over'
	const second = startSecondClient(workspace, env, [link])
	try {
		await page.waitForSelector('#import-subscription[open]', { timeout: STEP_TIMEOUT_MS })
		// The second start only hands its link over; it must not stay up.
		await withTimeout(exitOf(second), STEP_TIMEOUT_MS, 'second client start', workspace)
	} finally {
		await stop(second)
	}
	const text = await page.textContent('#import-subscription')
	assert.match(text, /Handed over/)
	assert.match(text, /sub\.example/)
	await page.click('#import-subscription button:has-text("Cancel")')
	await page.waitForSelector('#import-subscription[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(errors, [])
})

test('a page opened without the token says it is not authorised', async () => {
	const { page } = browser
	const origin = new URL(page.url()).origin
	// The address bar once the token was taken out, and a second tab of it.
	for (const address of [page.url(), `${origin}/`, `${origin}/nodes`]) {
		const tab = await browser.context.newPage()
		const errors = []
		tab.on('pageerror', error => errors.push(error.message))
		tab.on('console', message => message.type() === 'error' && errors.push(message.text()))
		try {
			await tab.goto(address)
			await tab.waitForSelector('#not-authorised-title', { timeout: STEP_TIMEOUT_MS })
			assert.equal((await tab.textContent('#not-authorised-title'))?.trim(), 'This page is not authorised', address)
			assert.match(await tab.textContent('main'), /main: http:\/\/127\.0\.0\.1:…\/#token=…/)
			assert.match(await tab.textContent('main'), /--headless/)
			assert.equal(await tab.$('#connection-title'), null, 'no client state is shown')
			assert.equal(await tab.$('.title-bar__controls'), null, 'no window buttons')
			const fits = await tab.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)
			assert.ok(fits, 'nothing wider than the window')
			assert.deepEqual(errors, [], address)
		} finally {
			await tab.close()
		}
	}
	// The tab that was given the token still runs the client.
	await page.waitForSelector('.title-bar [role="status"]', { timeout: STEP_TIMEOUT_MS })
})
