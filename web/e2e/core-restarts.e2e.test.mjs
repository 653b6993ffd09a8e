// A core that exits a few seconds after it started, with the real headless
// client and the stand-in core: while the client restarts it the overview
// and the title bar say so, with the attempt, and "Connected for" stands
// still; once a restart serves, the time without a core is not counted. In
// German and Chinese, in the smallest window, the same line fits.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	chooseLanguage, CONNECT_TIMEOUT_MS, connectedFor, launchBrowser, screenshot, startConnectedClient, waitForValue, Workspace,
} from './support.mjs'

// The core's starts: the first two exit 3 s after they serve, the third
// serves on; so do the fourth and the sixth, after the fifth and seventh.
const EXITS = { exit_code: 4, exit_after_ms: 3000 }
const workspace = new Workspace()
let browser
let dataDir

const title = page => page.textContent('#connection-title').then(text => text?.trim() ?? '')
const pill = page => page.textContent('.title-bar [role="status"]').then(text => text?.trim() ?? '')
const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)

before(async () => {
	browser = await launchBrowser(workspace)
	;({ dataDir } = await startConnectedClient(workspace, browser.page, {
		prepare: async env => {
			const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
			await writeFile(behaviour, JSON.stringify({ run: { starts: { 1: EXITS, 2: EXITS, 4: EXITS, 6: EXITS } } }))
			env.QUENMOOR_CORE_BEHAVIOUR = behaviour
		},
	}))
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

// The overview's title, each time it changes, until `last` shows.
async function titlesUntil(page, last, ms) {
	const seen = []
	await waitForValue(async () => {
		const shown = await title(page)
		if (seen.at(-1) !== shown) {
			seen.push(shown)
		}
		return seen
	}, titles => titles.at(-1) === last, `the title "${last}"`, ms)
	return seen
}

test('while the core is restarted the page says which attempt, and the time without a core is not counted', { timeout: 120_000 }, async () => {
	const { page } = browser
	const connected = Date.now()
	assert.equal(await title(page), 'Connected')

	await titlesUntil(page, 'Reconnecting, attempt 1 of 5', CONNECT_TIMEOUT_MS)
	assert.equal(await pill(page), 'Reconnecting, attempt 1 of 5')
	// The button ends the connection that is coming back.
	assert.equal((await page.textContent('#connect-toggle')).trim(), 'Disconnect')
	assert.match(await page.textContent('#connection-hint'), /Recovery attempt 1 starts in 1s: exit code: 4/)
	const seen = await titlesUntil(page, 'Reconnecting, attempt 2 of 5', CONNECT_TIMEOUT_MS)
	assert.deepEqual(seen.filter(shown => shown !== 'Reconnecting, attempt 1 of 5'), ['Connected', 'Reconnecting, attempt 2 of 5'],
		'between the attempts the restarted core served')
	// The age stands still while the restart waits its 2 s, to the end of
	// the restart's connect.
	const held = await connectedFor(page)
	assert.ok(held >= 4, `${held} s: two stretches of about 3 s with a core`)
	await screenshot(page, 'core-restarts-reconnecting')
	const during = []
	await waitForValue(async () => {
		during.push(await connectedFor(page))
		return title(page)
	}, shown => shown === 'Connected', 'the third start serving', CONNECT_TIMEOUT_MS)
	assert.ok(during.slice(0, -1).every(age => age === held), `the age went on without a core: ${during.join(', ')}`)

	// Connected again: the age leaves out the 1 s and 2 s without a core.
	const elapsed = (Date.now() - connected) / 1000
	const age = await connectedFor(page)
	assert.ok(age <= elapsed - 3 + 1, `connected for ${age} s of ${elapsed.toFixed(1)} s with 3 s without a core`)
	assert.ok(age >= held, `${age} s after ${held} s`)
	assert.ok((await pill(page)).startsWith('Connected · Tokyo 01'), await pill(page))
	assert.equal(browser.errors.length, 0, browser.errors.join('\n'))
})

test('in German and Chinese, in the smallest window, the restart line fits', { timeout: 120_000 }, async () => {
	const { page } = browser
	await page.setViewportSize({ width: 900, height: 640 })
	for (const locale of ['de', 'zh-CN']) {
		const texts = await table(locale)
		await chooseLanguage(page, locale, dataDir, texts['nav.overview'])
		await page.click('[data-page="home"]')
		// A connect of its own, whose core exits again.
		await page.click('#connect-toggle')
		await page.waitForFunction(idle => document.querySelector('#connection-title')?.textContent?.trim() === idle,
			texts['status.idle'], { timeout: CONNECT_TIMEOUT_MS })
		await page.click('#connect-toggle')
		const line = texts['status.reconnectAttempt'].replace('{attempt}', '1').replace('{limit}', '5')
		await titlesUntil(page, line, CONNECT_TIMEOUT_MS)
		assert.equal(await pill(page), line)
		const fits = await page.evaluate(() => {
			const shown = document.querySelector('#connection-title')
			return document.documentElement.scrollWidth <= window.innerWidth && shown.scrollWidth <= shown.clientWidth
				&& shown.scrollHeight <= shown.clientHeight + 1
		})
		assert.ok(fits, `the line is whole and nothing is wider than the window in ${locale}`)
		await screenshot(page, `core-restarts-${locale}`)
		await titlesUntil(page, texts['status.connected'], CONNECT_TIMEOUT_MS)
	}
	await chooseLanguage(page, 'en', dataDir, 'Overview')
	assert.equal(browser.errors.length, 0, browser.errors.join('\n'))
})
