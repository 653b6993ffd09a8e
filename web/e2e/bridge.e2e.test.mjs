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
