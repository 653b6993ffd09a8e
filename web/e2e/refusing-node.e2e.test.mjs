// A node that refuses every connection, with the real headless client and
// the stand-in core: the core serves, but nothing comes back through the
// node. The overview says the node is not answering instead of a healthy
// connection, a reload says the same, and "Switch node" opens the Nodes
// page; once the node answers, the next connect is healthy again.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	chooseLanguage, CONNECT_TIMEOUT_MS, launchBrowser, screenshot, startConnectedClient, STEP_TIMEOUT_MS, waitForValue, Workspace,
} from './support.mjs'

const workspace = new Workspace()
let browser
let behaviour
let dataDir

// Every outbound the profile may name for the one node refuses.
function refusing(refuse) {
	const knobs = { refuse }
	return JSON.stringify({ run: { outbounds: { 'Tokyo 01': knobs } } })
}

before(async () => {
	browser = await launchBrowser(workspace)
	behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
	await writeFile(behaviour, refusing(true))
	;({ dataDir } = await startConnectedClient(workspace, browser.page, {
		title: 'Node not answering',
		prepare: async env => {
			// Set after the fact: the shared environment drops any inherited knobs.
			env.QUENMOOR_CORE_BEHAVIOUR = behaviour
		},
	}))
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)
const title = page => page.textContent('#connection-title').then(text => text?.trim())
const hint = page => page.textContent('#connection-hint').then(text => text?.trim())

test('a node that refuses every connection shows as not answering, with the way to another node', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	assert.equal(await title(page), 'Node not answering')
	assert.match(await hint(page), /^.*Tokyo 01 is not answering: nothing comes back through it\./)
	assert.ok(await page.locator('.hero__dot--bad').count() === 1, 'the status is not green')
	// Nothing on the page says otherwise: the exit card names the node as
	// the reason, and the connect's "Connected through" has given way.
	await page.getByText('Nothing comes back through the node, so the exit IP is unknown.').waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.equal(await page.getByText('Unable to check exit IP').count(), 0)
	assert.equal(await page.getByText('Connected through Tokyo 01').count(), 0)
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `node-not-answering-${scheme}`)
	}

	// The native side holds it: a fresh load of the page (here in another
	// language, in the smallest window) says the same, and each line of it
	// is whole, in either theme.
	await page.setViewportSize({ width: 900, height: 640 })
	for (const locale of ['de', 'ja']) {
		const texts = await table(locale)
		await chooseLanguage(page, locale, dataDir, texts['nav.overview'])
		await page.click('[data-page="home"]')
		await page.waitForFunction(expected => document.querySelector('#connection-title')?.textContent?.trim() === expected,
			texts['status.nodeNotAnswering'], { timeout: STEP_TIMEOUT_MS })
		await page.getByText(texts['exit.nodeNotAnswering']).waitFor({ timeout: STEP_TIMEOUT_MS })
		for (const scheme of ['light', 'dark']) {
			await page.emulateMedia({ colorScheme: scheme })
			await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
			// The exit card checks again after a load: its line is read once
			// that check has said the same again.
			await waitForValue(() => page.evaluate(() => [
				document.documentElement.scrollWidth > window.innerWidth ? 'the page' : '',
				...['#connection-title', '#connection-hint', '#switch-silent-node', '.exit__error'].map(selector => {
					const shown = document.querySelector(selector)
					return !shown || shown.scrollWidth > shown.clientWidth ? selector : ''
				}),
			].filter(found => found !== '')), cut => cut.length === 0, `whole and within the window in ${locale}, ${scheme}`)
			await screenshot(page, `node-not-answering-${locale}-${scheme}`)
		}
	}
	await chooseLanguage(page, 'en', dataDir, 'Overview')
	await page.setViewportSize({ width: 1280, height: 800 })
	await page.click('[data-page="home"]')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Node not answering',
		null, { timeout: STEP_TIMEOUT_MS })

	await page.click('#node-silent-offer button:has-text("Switch node")')
	await page.waitForSelector('[data-page="nodes"][aria-current="page"], .nodes-page', { timeout: STEP_TIMEOUT_MS })

	// The node answers again: the next connect is a healthy one.
	await writeFile(behaviour, refusing(false))
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle:has-text("Disconnect")')
	await page.waitForFunction(() => document.querySelector('#connect-toggle')?.textContent?.trim() === 'Connect', null,
		{ timeout: CONNECT_TIMEOUT_MS })
	await page.click('#connect-toggle')
	// What the overview says meanwhile is in the failure: the title alone
	// would not tell a connect that hangs from a check that failed.
	await waitForValue(async () => [await title(page), await hint(page)], ([shown]) => shown === 'Connected',
		'the overview after the node answers again', CONNECT_TIMEOUT_MS)
	assert.equal(await page.locator('#node-silent-offer').count(), 0)
	assert.deepEqual(errors, [])
})
