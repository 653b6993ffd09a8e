// A core that exits a few seconds after it started, with the real headless
// client and the stand-in core: while the client restarts it the overview
// and the title bar say so, with the attempt; from its second end in a row
// the core keeps failing, which the pages say between the restarts, and
// "Connected for" counts only the serving core's time. In
// German and Chinese, in the smallest window, the same line fits. The
// subscription's rules send everything to its url-test group: while the
// core is restarted, a page that saw it connected, a second page and a
// reloaded one name the same group and member, and the Nodes page marks
// the group as reconnecting, not as carrying the traffic.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	answeringPort, chooseLanguage, CONNECT_TIMEOUT_MS, connectedFor, launchBrowser, screenshot, startConnectedClient, waitForValue, Workspace,
} from './support.mjs'

// The core's starts: the first two exit 3 s after they serve, the third
// serves on; so do the fourth and the sixth, after the fifth and seventh.
// The eighth exits too, and its restart's core takes 12 s to open its port.
const EXITS = { exit_code: 4, exit_after_ms: 3000 }
const SLOW_START = { start_delay_ms: 12_000 }
const workspace = new Workspace()
const nodeServers = []
let browser
let clientUrl
let dataDir

// A converter's Clash document: one node behind a url-test group that the
// catch-all rule sends everything to.
const autoDocument = port => [
	'proxies:',
	`  - {name: "Tokyo 01", type: ss, server: 127.0.0.1, port: ${port}, cipher: aes-128-gcm, password: secret}`,
	'proxy-groups:',
	'  - {name: Auto, type: url-test, proxies: ["Tokyo 01"], url: "http://www.gstatic.com/generate_204", interval: 300}',
	'rules:',
	'  - MATCH,Auto',
	'',
].join('\n')

const title = page => page.textContent('#connection-title').then(text => text?.trim() ?? '')
const pill = page => page.textContent('.title-bar [role="status"]').then(text => text?.trim() ?? '')
const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)

before(async () => {
	browser = await launchBrowser(workspace)
	;({ dataDir, url: clientUrl } = await startConnectedClient(workspace, browser.page, {
		clash: autoDocument(await answeringPort(nodeServers)),
		prepare: async env => {
			const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
			const starts = { 1: EXITS, 2: EXITS, 4: EXITS, 6: EXITS, 8: EXITS, 9: SLOW_START }
			await writeFile(behaviour, JSON.stringify({ run: { starts } }))
			env.QUENMOOR_CORE_BEHAVIOUR = behaviour
		},
	}))
})

after(async () => {
	await browser?.context.close()
	await Promise.all(nodeServers.map(server => new Promise(resolve => server.close(resolve))))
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
	assert.match(await page.textContent('#connection-hint'), /Recovery attempt 1 starts in 1s: exit code 4/)
	const seen = await titlesUntil(page, 'Reconnecting, attempt 2 of 5', CONNECT_TIMEOUT_MS)
	assert.deepEqual(seen.filter(shown => shown !== 'Reconnecting, attempt 1 of 5'), ['Connected', 'Reconnecting, attempt 2 of 5'],
		'between the attempts the restarted core served')
	// The second end in a row: the core keeps failing, and no time is
	// counted across its restarts.
	assert.equal(await page.textContent('.node-card__stat:has-text("Connected for") strong').then(text => text.trim()), '—')
	await screenshot(page, 'core-restarts-reconnecting')
	// The third start serves, but between restarts the page says the core
	// keeps failing, never "Connected", and counts this core's time only.
	await titlesUntil(page, 'Core keeps failing', CONNECT_TIMEOUT_MS)
	assert.equal(await pill(page), 'Core keeps failing, restart 2 of 5')
	assert.match(await page.textContent('#connection-hint'), /The core ended 2 times in a short while/)
	const elapsed = (Date.now() - connected) / 1000
	const age = await connectedFor(page)
	assert.ok(age <= 3 && age < elapsed - 5, `connected for ${age} s of ${elapsed.toFixed(1)} s: the serving core's own time`)
	await screenshot(page, 'core-restarts-failing')
	assert.equal(browser.errors.length, 0, browser.errors.join('\n'))
})

test('in German and Chinese, in the smallest window, the restart line fits and names the core\'s exit code in that language', { timeout: 120_000 }, async () => {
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
		// The core's end in the page's words ("Exit-Code 4", "退出代码 4"),
		// never the system's English.
		const hint = await page.textContent('#connection-hint')
		assert.ok(hint.includes(locale === 'de' ? 'Exit-Code 4' : '退出代码 4'), hint)
		assert.doesNotMatch(hint, /exit code|signal|os error|\//i)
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

// What the overview, the title bar and the Nodes page of `page` show.
async function shown(page) {
	const text = selector => page.textContent(selector).then(found => found?.replace(/\s+/g, ' ').trim() ?? '')
	await page.click('[data-page="home"]')
	const overview = { title: await title(page), pill: await pill(page), node: await text('#current-node') }
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('[aria-label="Subscription groups"] li')
	const groups = await page.$$eval('[aria-label="Subscription groups"] li', found => found.map(chip => chip.innerText.replace(/\s+/g, ' ').trim()))
	const pick = await text('[role="radio"]:has-text("Tokyo 01") .node-card__line')
	await page.click('[data-page="home"]')
	return { ...overview, groups, pick }
}

test('while connected and while the core is restarted, a second page and a reload show what the first shows', { timeout: 120_000 }, async () => {
	const { page } = browser
	const connected = {
		title: 'Connected', pill: 'Connected · Auto · Tokyo 01', node: 'Auto · Tokyo 01',
		groups: ['Auto Tokyo 01 Carries the traffic'], pick: 'shadowsocks · Selected, not in use',
	}
	await waitForValue(() => shown(page), now => now.title === 'Connected', 'the connection')
	const pill0 = await pill(page)
	assert.ok(pill0.startsWith(connected.pill), pill0)
	const second = await browser.context.newPage()
	await second.goto(clientUrl)
	const agree = async (label, expected) => {
		for (const [name, each] of [['the first page', page], ['the second page', second]]) {
			const now = await waitForValue(() => shown(each), found => found.title === expected.title, `${label} on ${name}`)
			assert.deepEqual({ ...now, pill: now.pill.slice(0, expected.pill.length) }, expected, `${label} on ${name}`)
		}
	}
	await agree('connected', connected)

	// A connect of its own, whose core exits; the restart's core is slow.
	await page.click('#connect-toggle')
	await waitForValue(() => title(page), shown => shown === 'Not connected', 'the disconnect', CONNECT_TIMEOUT_MS)
	await page.click('#connect-toggle')
	const restarting = {
		title: 'Reconnecting, attempt 1 of 5', pill: 'Reconnecting, attempt 1 of 5', node: 'Auto · Tokyo 01',
		groups: ['Auto Tokyo 01 Reconnecting'], pick: 'shadowsocks · Selected, not in use',
	}
	await waitForValue(() => title(page), shown => shown === restarting.title, 'the restart', CONNECT_TIMEOUT_MS)
	await agree('the restart', restarting)
	await second.reload()
	await agree('the restart after a reload', restarting)
	await screenshot(second, 'core-restarts-nodes')
	await waitForValue(() => title(page), shown => shown === 'Connected', 'the restarted core serving', CONNECT_TIMEOUT_MS)
	await agree('connected again', connected)
	await second.close()
	assert.equal(browser.errors.length, 0, browser.errors.join('\n'))
})
