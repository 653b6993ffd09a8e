// The pages a new user sees first, with the real headless client and the
// stand-in core, at the window's default size and at a common laptop size,
// in both themes: connected in manual handling the overview shows the proxy
// address to enter in applications, with a copy button; the logs page with
// 2,000 long core lines stays inside the window (no sideways scrolling, the
// export button in view, no window controls in a browser page), shows each
// message whole and each level once and names the core's lines "Core"; its
// table is one tab stop whose keys move through the lines in their order,
// the focused line in view and ringed.

import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, chooseLanguage, clientEnvironment, freeLoopbackPort, launchBrowser, screenshot, startClient, startEndpoints,
	STEP_TIMEOUT_MS, WEB_DIR, Workspace,
} from './support.mjs'

const CONNECT_TIMEOUT_MS = 60_000
// Fetching, converting and checking a subscription with the sanitizer build
// on a loaded machine can take a while.
const IMPORT_TIMEOUT_MS = 90_000
const CORE_LINES = 2_000
const SIZES = [{ width: 980, height: 760 }, { width: 1280, height: 800 }]
const workspace = new Workspace()
let browser
let proxyPort
let dataDir

// The first node's name is as long as providers write them: the status
// pill that names it is cut to fit.
function clashDocument() {
	return [
		'proxies:',
		'  - {name: "🇯🇵 Japan Tokyo 01 | IPLC | 10x Premium Relay", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'  - {name: "🇺🇸 Los Angeles 02", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
		'proxy-groups:',
		'  - {name: Proxy, type: select, proxies: ["🇯🇵 Japan Tokyo 01 | IPLC | 10x Premium Relay", "🇺🇸 Los Angeles 02"]}',
		'rules:',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

// Core lines as the core writes them with its time stamps off: the level
// word first. Long enough that a table sized by its longest message would
// not fit any window.
const LONG_HOST = `${'edge-cache-'.repeat(14)}example.test`
// The native buffer keeps the newest 200 lines: the error lines come last
// and fewer, so both kinds stay in it.
const CORE_OUTPUT = [
	{ stream: 'stderr', count: CORE_LINES - 100, lines_per_second: 1000,
		text: `INFO [mixed-in] inbound/mixed[mixed-in]: inbound connection to ${LONG_HOST}:443` },
	{ stream: 'stderr', count: 100, lines_per_second: 1000,
		text: `ERROR [mixed-in] outbound/direct: dial tcp ${LONG_HOST}:443: connection refused` },
]

// What must hold on every page at every size: nothing wider than the
// window, and no window controls (the browser page has its browser's).
async function assertFits(page, what) {
	const layout = await page.evaluate(() => {
		const inside = selector => [...document.querySelectorAll(selector)].map(element => {
			const box = element.getBoundingClientRect()
			return box.left >= 0 && box.right <= innerWidth && box.top >= 0 && box.bottom <= innerHeight
		})
		return {
			scrollWidth: document.documentElement.scrollWidth,
			innerWidth,
			controls: inside('.title-bar__control'),
			exportButton: inside('#log-export'),
		}
	})
	assert.ok(layout.scrollWidth <= layout.innerWidth, `${what}: ${layout.scrollWidth} px wide in a ${layout.innerWidth} px window`)
	// A browser page has no window of the client's: no window controls.
	assert.deepEqual(layout.controls, [], `${what}: window controls`)
	return layout
}

async function inTheme(page, scheme) {
	await page.emulateMedia({ colorScheme: scheme })
	await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)
	proxyPort = await freeLoopbackPort()
	const { env, dataDir: folder } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	})
	dataDir = folder
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
	await writeFile(behaviour, JSON.stringify({ run: { output: CORE_OUTPUT } }))
	// Set after the fact: the shared environment drops any inherited knobs.
	env.QUENMOOR_CORE_BEHAVIOUR = behaviour
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	const { page } = browser
	await page.goto(url)
	await addSubscription(page, 'Travel', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('connected in manual handling, the overview shows the proxy address with a copy button', { timeout: 120_000 }, async () => {
	const { page, context, errors } = browser
	await page.click('[data-page="home"]')
	await page.click('.mode-band button:has-text("Manual")')
	await page.waitForSelector('.mode-band button[aria-pressed="true"]:has-text("Manual")')
	assert.equal(await page.$('#proxy-address'), null)
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
	assert.equal((await page.textContent('#proxy-address'))?.trim(), `127.0.0.1:${proxyPort}`)
	// The flag in the node's name is read as the region.
	assert.equal((await page.textContent('.node-card__chip'))?.trim(), 'JP')

	await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin })
	await page.click('#copy-proxy-address')
	await page.waitForFunction(() => document.querySelector('#copy-proxy-address')?.textContent?.trim() === 'Copied')
	assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `127.0.0.1:${proxyPort}`)

	for (const size of SIZES) {
		await page.setViewportSize(size)
		for (const scheme of ['light', 'dark']) {
			await inTheme(page, scheme)
			await assertFits(page, `overview at ${size.width} px, ${scheme}`)
			if (size.width === 980) {
				await screenshot(page, `overview-manual-connected-${scheme}`)
			}
		}
	}
	await inTheme(page, 'light')
	assert.deepEqual(errors, [])
})

test('the logs page with 2,000 long core lines fits the window at both sizes and in both themes', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await page.setViewportSize(SIZES[0])
	await page.click('[data-page="logs"]')
	// The core wrote its lines once it ran; the page reads the buffer's newest.
	// Only the rows in view exist: the search brings each kind into view.
	const cellsOf = async text => {
		await page.fill('#log-search', text)
		const row = `.log-row[title*="${text}"]`
		await page.waitForSelector(row, { timeout: STEP_TIMEOUT_MS })
		return page.$eval(row, element => [...element.children].map(cell => cell.textContent.trim()))
	}
	// Each level shows once: in its column, not again at the head of the
	// message; the core's lines are the core's.
	const info = await cellsOf('inbound connection to edge-cache')
	assert.equal(info[1], 'INFO')
	assert.match(info[2], /^\[mixed-in\] inbound\/mixed/)
	assert.equal(info[3], 'Core')
	const error = await cellsOf('connection refused')
	assert.deepEqual([error[1], error[3]], ['ERROR', 'Core'])
	assert.match(error[2], /^\[mixed-in\] outbound\/direct/)

	// One clear button in the search box.
	const clearButtons = await page.$$eval('.logs-page__search button', buttons => buttons.length)
	assert.equal(clearButtons, 1)
	await page.click('.logs-page__clear')
	assert.equal(await page.inputValue('#log-search'), '')

	for (const size of [FIT_SIZES[0], ...SIZES]) {
		await page.setViewportSize(size)
		for (const scheme of ['light', 'dark']) {
			await inTheme(page, scheme)
			const layout = await assertFits(page, `logs at ${size.width} px, ${scheme}`)
			assert.deepEqual(layout.exportButton, [true], `logs at ${size.width} px, ${scheme}: export button`)
			// The message column takes what is left and wraps the text: the
			// whole message shows inside the window, its row as tall as it.
			const whole = await page.$eval('.log-row[title*="edge-cache"] .log-row__message', cell => ({
				wraps: cell.getBoundingClientRect().height > 28,
				whole: cell.scrollWidth <= cell.clientWidth && cell.scrollHeight <= cell.clientHeight + 1,
				inside: cell.getBoundingClientRect().right <= innerWidth
					&& cell.getBoundingClientRect().bottom <= cell.closest('[role="option"]').getBoundingClientRect().bottom + 0.5,
			}))
			assert.deepEqual(whole, { wraps: true, whole: true, inside: true }, `logs at ${size.width} px, ${scheme}: the long message`)
			if (size.width === 980) {
				await screenshot(page, `logs-980-${scheme}`)
			}
		}
	}

	// No row matching keeps the toolbar where it was.
	const toolbar = () => page.$eval('.logs-page__toolbar', element => element.getBoundingClientRect().height)
	const before = await toolbar()
	await page.fill('#log-search', 'matches-no-line-at-all')
	await page.waitForSelector('.logs-page .empty-state')
	assert.equal(await toolbar(), before)
	await assertFits(page, 'logs with no matching row')
	await inTheme(page, 'light')
	assert.deepEqual(errors, [])
})

// What the keyboard sees of the log table: the focused element's place, the
// elements that are tab stops, the shown rows' places from top to bottom,
// and whether the focused row is wholly in view with its ring drawn.
function tableState(page) {
	return page.evaluate(() => {
		const table = document.querySelector('.logs-page__table')
		const focused = document.activeElement
		const view = table.getBoundingClientRect()
		const shown = [...table.querySelectorAll('[role="option"]')]
			.map(row => ({ place: Number(row.getAttribute('aria-posinset')), box: row.getBoundingClientRect() }))
			.filter(({ box }) => box.bottom > view.top && box.top < view.bottom)
			.sort((a, b) => a.box.top - b.box.top)
			.map(({ place }) => place)
		const box = focused.getBoundingClientRect()
		const style = getComputedStyle(focused)
		return {
			place: table.contains(focused) ? Number(focused.getAttribute('aria-posinset')) : null,
			count: Number(focused.getAttribute('aria-setsize')),
			stops: [table, ...table.querySelectorAll('[tabindex]')].filter(element => element.tabIndex === 0).map(element => element === focused),
			shown,
			inView: box.top >= view.top && box.bottom <= view.bottom && box.right <= innerWidth,
			ring: style.outlineStyle === 'solid' && parseFloat(style.outlineWidth) >= 2,
			firstInView: Math.min(...[...table.querySelectorAll('[role="option"]')]
				.filter(row => row.getBoundingClientRect().top >= view.top - 0.5)
				.map(row => Number(row.getAttribute('aria-posinset')))),
			message: focused.querySelector('.log-row__message')?.textContent ?? null,
		}
	})
}

test('the log table is one tab stop and its keys move through the lines in order', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await page.setViewportSize(SIZES[0])
	await inTheme(page, 'light')
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', '')
	await page.waitForSelector('.logs-page__table [role="option"]')
	// Paused, the lines hold still while the keys move through them.
	await page.click('#log-pause')
	// The rows are reused in place: no key below adds, removes or moves one.
	await page.evaluate(() => {
		window.__rowMoves = 0
		new MutationObserver(records => {
			window.__rowMoves += records.length
		}).observe(document.querySelector('.logs-page .virtual-list__space'), { childList: true })
	})

	// From the last control before it, Tab enters the table at the first
	// line in view (the page follows the newest lines, far from the first).
	await page.focus('#log-export')
	await page.keyboard.press('Tab')
	let state = await tableState(page)
	assert.equal(state.place, state.firstInView)
	assert.ok(state.count > 100, `${state.count} lines`)
	const count = state.count
	const consecutive = shown => shown.every((place, i) => i === 0 || place === shown[i - 1] + 1)

	const steps = [
		['Home', place => place === 1],
		['ArrowDown', place => place === 2],
		['ArrowDown', place => place === 3],
		['ArrowUp', place => place === 2],
		// A page turn moves by the lines that fit in view (each of these
		// wraps to a few lines), less one.
		['PageDown', place => place > 4],
		['End', place => place === count],
		['PageUp', place => place < count - 2],
		['End', place => place === count],
	]
	for (const [key, accept] of steps) {
		await page.keyboard.press(key)
		await page.waitForFunction(() => document.activeElement?.getAttribute('tabindex') === '0')
		state = await tableState(page)
		const what = `after ${key}: ${JSON.stringify(state)}`
		assert.ok(accept(state.place), what)
		assert.deepEqual(state.stops, [true], what)
		assert.ok(state.inView && state.ring, what)
		assert.ok(consecutive(state.shown) && state.shown.includes(state.place), what)
	}
	assert.equal(await page.evaluate(() => window.__rowMoves), 0)

	// A click makes the line it lands on the active one; the keys go on from
	// there once its detail is closed.
	const clicked = await page.evaluate(() => {
		const view = document.querySelector('.logs-page__table').getBoundingClientRect()
		const row = [...document.querySelectorAll('.logs-page__table [role="option"]')]
			.find(option => option.getBoundingClientRect().top > view.top + 100 && option.getBoundingClientRect().bottom < view.bottom - 100)
		return Number(row.getAttribute('aria-posinset'))
	})
	await page.click(`.logs-page__table [aria-posinset="${clicked}"] .log-row__message`)
	await page.click('.logs-page__detail header button')
	await page.keyboard.press('ArrowUp')
	await page.waitForFunction(place => document.activeElement?.getAttribute('aria-posinset') === String(place), clicked - 1, { timeout: STEP_TIMEOUT_MS })
		.catch(async error => {
			const focused = await page.evaluate(() => [document.activeElement?.tagName, document.activeElement?.className,
				document.querySelector('.logs-page__table [tabindex="0"]')?.getAttribute('aria-posinset')])
			throw new Error(`${error.message}; clicked ${clicked}, focus on ${JSON.stringify(focused)}`)
		})
	state = await tableState(page)
	assert.ok(state.inView && state.ring && state.stops.length === 1, JSON.stringify(state))

	// Enter opens the focused line, as a click does.
	await page.keyboard.press('Enter')
	await page.waitForSelector('.logs-page__detail')
	assert.equal((await page.textContent('.logs-page__detail pre'))?.trim(), state.message?.trim())
	// Escape closes it, the focus still on the line.
	await page.keyboard.press('Escape')
	await page.waitForSelector('.logs-page__detail', { state: 'detached' })
	assert.equal((await tableState(page)).place, clicked - 1)

	for (const size of SIZES) {
		await page.setViewportSize(size)
		for (const scheme of ['light', 'dark']) {
			await inTheme(page, scheme)
			await assertFits(page, `logs with a focused line at ${size.width} px, ${scheme}`)
			state = await tableState(page)
			assert.ok(state.inView && state.ring, `${size.width} px, ${scheme}: ${JSON.stringify(state)}`)
			await screenshot(page, `logs-keyboard-${size.width}-${scheme}`)
		}
	}
	await inTheme(page, 'light')
	await page.setViewportSize(SIZES[0])

	// One tab stop: Tab leaves the table and Shift+Tab comes back to the line.
	await page.keyboard.press('Tab')
	assert.equal((await tableState(page)).place, null)
	await page.keyboard.press('Shift+Tab')
	assert.equal((await tableState(page)).place, clicked - 1)
	await page.keyboard.press('Shift+Tab')
	assert.equal(await page.evaluate(() => document.activeElement?.id), 'log-export')

	await page.click('#log-pause')
	assert.deepEqual(errors, [])
})

// Every language at the smallest window, at a large one and in a browser
// page narrower than the window (800 px): on every page and in each of its
// sections nothing is wider than the window and nothing scrolls sideways;
// the window controls, found by their labels, are not there (a browser page
// has its browser's); the page title and the status pill carry their whole text as a tooltip, so
// that what they cut to fit can still be read; the sidebar labels keep one
// size and a label cut to fit carries its text as a tooltip. Geometry does
// not depend on the theme: the languages take turns with light and dark.
const FIT_LOCALES = ['en', 'de', 'fr', 'ru', 'ja', 'ko', 'zh-CN']
const FIT_SIZES = [{ width: 900, height: 640 }, { width: 1280, height: 800 }, { width: 800, height: 640 }]
const FIT_PAGES = [
	['home', 'nav.overview'], ['nodes', 'nav.nodes'], ['sub', 'nav.subscriptions'], ['connections', 'nav.connections'],
	['logs', 'nav.logs'], ['network', 'nav.networkCheck'], ['lan', 'nav.lanTransfer'], ['settings', 'nav.settings'], ['help', 'nav.help'],
]
// The controls that switch a page between its sections.
const FIT_SECTIONS = { connections: '#connections-view', network: '#network-sections', settings: '.settings-page__categories' }
const WINDOW_CONTROLS = ['common.minimize', 'app.maximizeOrRestore', 'common.closeToTray']
const localeTable = locale => JSON.parse(readFileSync(path.join(WEB_DIR, 'src/i18n/lang', `${locale}.json`), 'utf8'))
const englishTable = localeTable('en')

const settled = page => page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve))))

// A page shown for the first time reads its figures after it mounts: it
// has settled once its area went 300 ms without a change (at most 5 s).
const QUIET_MS = 300
const SETTLE_LIMIT_MS = 5_000
function quiet(page) {
	return page.evaluate(({ quietMs, limitMs }) => new Promise(resolve => {
		const area = document.querySelector('.page-host__area')
		let timer = setTimeout(done, quietMs)
		const limit = setTimeout(done, limitMs)
		const observer = new MutationObserver(() => {
			clearTimeout(timer)
			timer = setTimeout(done, quietMs)
		})
		observer.observe(area, { subtree: true, childList: true, characterData: true, attributes: true })
		function done() {
			observer.disconnect()
			clearTimeout(timer)
			clearTimeout(limit)
			resolve()
		}
	}), { quietMs: QUIET_MS, limitMs: SETTLE_LIMIT_MS })
}

async function showPage(page, key, label, text) {
	const sidebar = page.getByRole('navigation', { name: 'Quenmoor' })
	if (key === 'help') {
		await sidebar.getByRole('button', { name: text['nav.settings'], exact: true }).click()
		await page.getByRole('button', { name: text['settings.about'], exact: true }).click()
		await page.getByRole('button', { name: text['settings.viewHelp'], exact: true }).click()
	} else {
		await sidebar.getByRole('button', { name: text[label], exact: true }).click()
	}
	await page.getByRole('heading', { level: 1, name: text[label], exact: true }).waitFor({ timeout: STEP_TIMEOUT_MS })
	await page.waitForFunction(() => document.querySelector('.page-host__area')?.children.length > 0, null, { timeout: STEP_TIMEOUT_MS })
	await quiet(page)
}

// What does not fit in the page as shown, as a list of findings.
async function misfits(page, text, title) {
	return page.evaluate(({ controls, title }) => {
		const problems = []
		const right = element => element.getBoundingClientRect().right
		if (document.documentElement.scrollWidth > innerWidth) {
			problems.push(`the page is ${document.documentElement.scrollWidth} px wide`)
		}
		const heading = [...document.querySelectorAll('h1')].find(element => element.textContent.trim() === title)
		const header = heading?.closest('header')
		if (!heading || !header) {
			return [`no title "${title}"`]
		}
		if (right(header) > innerWidth + 0.5 || header.scrollWidth > header.clientWidth + 1) {
			problems.push(`the title bar reaches ${right(header)} px, holds ${header.scrollWidth} px`)
		}
		if (heading.title !== title) {
			problems.push(`the title's tooltip is "${heading.title}"`)
		}
		const pill = header.querySelector('[role="status"]')
		if (pill && pill.title !== pill.textContent.trim()) {
			problems.push(`the status pill "${pill.textContent.trim()}" has the tooltip "${pill.title}"`)
		}
		for (const name of controls) {
			if ([...header.querySelectorAll('button')].some(button => button.getAttribute('aria-label') === name)) {
				problems.push(`the window control "${name}" shows in a browser page`)
			}
		}
		const area = document.querySelector('.page-host__area')
		if (area && area.scrollWidth > area.clientWidth + 1) {
			// Named by the innermost elements that reach past the area.
			const edge = area.getBoundingClientRect().left + area.clientLeft + area.clientWidth
			const past = element => element.getBoundingClientRect().right > edge + 0.5
			const culprits = [...area.querySelectorAll('*')].filter(element => past(element) && ![...element.children].some(past))
				.slice(0, 3).map(element => `${element.tagName.toLowerCase()}.${[...element.classList].join('.')} "${element.textContent.trim().slice(0, 40)}"`)
			problems.push(`the page area scrolls sideways: ${area.scrollWidth} px in ${area.clientWidth} px (${culprits.join(', ')})`)
		}
		const labels = [...document.querySelectorAll('nav[aria-label="Quenmoor"] button')].map(button => {
			const label = [...button.querySelectorAll('span')].find(span => span.textContent.trim() === button.textContent.trim())
			return { button, label }
		})
		const sizes = new Set(labels.map(({ label }) => label && getComputedStyle(label).fontSize))
		if (sizes.size !== 1) {
			problems.push(`the sidebar labels have the sizes ${[...sizes].join(', ')}`)
		}
		for (const { button, label } of labels) {
			if (label && label.scrollWidth > label.clientWidth + 1
				&& (getComputedStyle(label).textOverflow !== 'ellipsis' || button.title !== label.textContent.trim())) {
				problems.push(`the sidebar label "${label.textContent.trim()}" is cut without a tooltip`)
			}
		}
		return problems
	}, { controls: WINDOW_CONTROLS.map(key => text[key]), title })
}

test('every page in every language fits the window at the smallest size, a large one and a narrower browser page', { timeout: 600_000 }, async () => {
	const { page, errors } = browser
	const problems = []
	// Connected, the status pill holds its longest texts: the node, whose
	// name is long, and its latency.
	await page.setViewportSize(FIT_SIZES[0])
	await page.getByRole('navigation', { name: 'Quenmoor' }).getByRole('button', { name: 'Overview', exact: true }).click()
	if ((await page.textContent('#connection-title'))?.trim() !== 'Connected') {
		await page.getByRole('button', { name: 'Connect', exact: true }).click()
		await page.getByRole('heading', { name: 'Connected', exact: true }).waitFor({ timeout: CONNECT_TIMEOUT_MS })
	}
	for (const [index, locale] of FIT_LOCALES.entries()) {
		const text = { ...englishTable, ...localeTable(locale) }
		const scheme = index % 2 === 0 ? 'light' : 'dark'
		await page.setViewportSize(FIT_SIZES[0])
		await chooseLanguage(page, locale, dataDir, text['nav.overview'])
		await inTheme(page, scheme)
		for (const [key, label] of FIT_PAGES) {
			await showPage(page, key, label, text)
			const sections = FIT_SECTIONS[key]
				? await page.locator(`${FIT_SECTIONS[key]} button`).allTextContents()
				: ['']
			for (const [place, section] of sections.entries()) {
				if (section !== '') {
					await page.locator(FIT_SECTIONS[key]).getByRole('button', { name: section.trim(), exact: true }).click()
					await settled(page)
				}
				for (const size of FIT_SIZES) {
					await page.setViewportSize(size)
					await settled(page)
					const shown = `${locale} ${key}${section === '' ? '' : ` ${place}`} ${size.width}×${size.height}`
					problems.push(...(await misfits(page, text, text[label])).map(problem => `${shown}: ${problem}`))
					if (size === FIT_SIZES[0]) {
						await screenshot(page, `fit/${locale}-${key}${section === '' ? '' : `-${place}`}-${size.width}-${scheme}`)
					}
				}
			}
		}
	}
	await page.setViewportSize(SIZES[0])
	await chooseLanguage(page, 'en', dataDir, englishTable['nav.overview'])
	await inTheme(page, 'light')

	// Labels longer than their rows (here drawn larger than the style sheet
	// draws them) are cut, each with its whole text as a tooltip, and all
	// keep one size.
	await page.evaluate(() => document.documentElement.style.setProperty('--nav-text', '22px'))
	await showPage(page, 'nodes', 'nav.nodes', englishTable)
	const cut = await page.evaluate(() => [...document.querySelectorAll('nav[aria-label="Quenmoor"] button')]
		.filter(button => button.scrollWidth > button.clientWidth + 1
			|| [...button.children].some(child => child.scrollWidth > child.clientWidth + 1))
		.map(button => [button.textContent.trim(), button.title]))
	assert.ok(cut.length > 0, 'no label is cut at 22 px')
	assert.deepEqual(cut.map(([text]) => [text, text]), cut)
	problems.push(...(await misfits(page, englishTable, englishTable['nav.nodes'])).map(problem => `larger labels: ${problem}`))
	await page.evaluate(() => document.documentElement.style.removeProperty('--nav-text'))
	await showPage(page, 'home', 'nav.overview', englishTable)
	assert.deepEqual(await page.$$eval('nav[aria-label="Quenmoor"] button[title]', buttons => buttons.length), 0)

	assert.deepEqual(problems, [])
	assert.deepEqual(errors, [])
})
