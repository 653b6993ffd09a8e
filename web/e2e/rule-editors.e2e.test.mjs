// The rules view's two editors with the real headless client, its
// converter and core stand-ins: a user rule set downloaded from a loopback
// address shows in the listing under its own source, and a rule added to
// the subscription's own rules is stored and listed before its catch-all.
// A rule file as large as one may be (1.5 MiB), of YAML built to keep the
// parser busy for seconds, is read in the page's worker and refused: the
// page's frames stay within the bound of a page that answers, which is the
// behaviour itself. A list of 100,000 names (1.5 MB, as much as a rule file
// may hold) imported as the user's own rule set is kept, survives a reload
// and routes on a connect; one past 1.5 MiB is refused by its size, and one
// that would take the rule sets past what they may take together is refused
// by what they would take. The rule-set list and its editor fit the
// smallest window in German and Japanese.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, chooseLanguage, clientEnvironment, CONNECT_TIMEOUT_MS, FRAME_BOUND_MS, freeLoopbackPort, launchBrowser, longestFrame, screenshot,
	startClient, startEndpoints, STEP_TIMEOUT_MS, stop, USERS_PROXY, watchFrames, Workspace, writeProxyValues,
} from './support.mjs'

const TEST_TIMEOUT_MS = 90_000
// Fetching, converting and checking with the sanitizer build on a loaded
// machine can take a while.
const IMPORT_TIMEOUT_MS = 90_000
const workspace = new Workspace()
let browser
let baseUrl
let dataDir
let proxyPort
let source
const downloads = []
// A list as users bring one for their own rule set: names one a line, as
// "+." suffixes, as many as a rule file may hold (100,000), 1.5 MB: the
// most values for the page to store and build with.
const LIST_NAMES = 100_000
const NAME_LIST = `# blocklist\n${Array.from({ length: LIST_NAMES }, (_, i) => `+.s${String(i).padStart(6, '0')}.test`).join('\n')}\n`
// 70,000 longer names: 1,749,999 bytes, past the 1.5 MiB a rule file of
// text may be.
const LARGE_NAME_LIST = Array.from({ length: 70_000 }, (_, i) => `+.site-${String(i).padStart(5, '0')}.example.org`).join('\n')
// 30,000 names more (450 kB): beside the list of 100,000 the rule sets
// would take more than the 1.75 MiB they may take together.
const MORE_NAME_LIST = Array.from({ length: 30_000 }, (_, i) => `+.m${String(i).padStart(6, '0')}.test`).join('\n')
// The window's smallest size.
const SMALLEST = { width: 900, height: 640 }
const DEFAULT_SIZE = { width: 980, height: 760 }
// Names the stand-in core dials at the loopback source instead: one the
// list sends direct, one it does not.
const LISTED_HOST = 'www.s012345.test'
const UNLISTED_HOST = 'www.elsewhere.example.net'
// A provider's list padded with repeated keys to the 1.5 MiB a rule file
// may be.
const PADDED_RULE_FILE = 'payload:\n  - \'+.a.test\'\n' + 'x-padding: v\n'.repeat(Math.floor((1_572_864 - 64) / 13))

function clashDocument() {
	return [
		'proxies:',
		'  - {name: "Node 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'proxy-groups:',
		'  - {name: Proxy, type: select, proxies: ["Node 01"]}',
		'rules:',
		'  - DOMAIN-SUFFIX,home.test,DIRECT',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

const rows = page => page.$$eval('.rules__table tbody tr', list =>
	list.map(row => [...row.querySelectorAll('td')].map(cell => cell.textContent.trim()).join(' | ')))

async function searchRules(page, text) {
	await page.fill('#rules-search', text)
	await page.waitForFunction(wanted => {
		const cells = [...document.querySelectorAll('.rules__table tbody tr td:nth-child(2)')]
		return cells.length > 0 && cells.every(cell => cell.textContent.includes(wanted))
	}, text, { timeout: STEP_TIMEOUT_MS })
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	await writeFile(path.join(fixtures, 'ads.txt'), '# blocked\n+.ads.test\n+.tracker.test\n')
	await writeFile(path.join(fixtures, 'padded-rules.yaml'), PADDED_RULE_FILE)
	await writeFile(path.join(fixtures, 'names.txt'), NAME_LIST)
	await writeFile(path.join(fixtures, 'names-large.txt'), LARGE_NAME_LIST)
	await writeFile(path.join(fixtures, 'names-more.txt'), MORE_NAME_LIST)
	const endpoints = await startEndpoints(workspace, fixtures)
	baseUrl = endpoints.baseUrls.https
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const environment = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	dataDir = environment.dataDir
	proxyPort = await freeLoopbackPort()
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	source = await startSource()
	const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
	await writeFile(behaviour, JSON.stringify({
		run: { hosts: Object.fromEntries([LISTED_HOST, UNLISTED_HOST].map(host => [host, `127.0.0.1:${source.address().port}`])) },
	}))
	// Set after the fact: the shared environment drops any inherited knobs.
	environment.env.QUENMOOR_CORE_BEHAVIOUR = behaviour
	const { url } = await startClient(workspace, environment.env)
	browser = await launchBrowser(workspace)
	const { page } = browser
	await page.goto(url)
	await addSubscription(page, 'Rules', `${baseUrl}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await page.click('[data-page="connections"]')
	await page.click('#connections-view button:has-text("Rules")')
	await page.waitForSelector('.rules__table')
})

after(async () => {
	await browser?.context.close()
	for (const socket of downloads) {
		socket.destroy()
	}
	source?.closeAllConnections()
	await new Promise(resolve => source ? source.close(resolve) : resolve())
	await workspace.close()
})

// A download that never finishes on its own, so that its row stays on the
// connections page.
function startSource() {
	const server = createServer((request, response) => {
		response.writeHead(200, { 'content-type': 'application/octet-stream' })
		const feed = setInterval(() => response.write(Buffer.alloc(1024, 120)), 100)
		response.on('close', () => clearInterval(feed))
	})
	return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)))
}

function download(host) {
	const socket = connect(proxyPort, '127.0.0.1', () => {
		socket.write(`GET http://${host}/list.bin HTTP/1.1\r\nHost: ${host}\r\n\r\n`)
	})
	socket.on('error', () => undefined)
	downloads.push(socket)
}

async function waitForTitle(page, title) {
	await page.waitForFunction(expected => document.querySelector('#connection-title')?.textContent?.trim() === expected, title,
		{ timeout: CONNECT_TIMEOUT_MS })
}

// `rulesLabel`: the rules view's tab in the page's language.
async function openUserRuleSets(page, rulesLabel = 'Rules') {
	await page.click('[data-page="connections"]')
	await page.click(`#connections-view button:has-text("${rulesLabel}")`)
	await page.click('#rules-custom')
	await page.waitForSelector('#custom-rule-sets[open]')
}

test('a user rule set from an address blocks its domains and lists them under its own source', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('#rules-custom')
	await page.waitForSelector('#custom-rule-sets[open]')
	await page.click('#custom-rules-add')
	await page.waitForSelector('#custom-rule-set-editor[open]')
	// A browser page cannot hand the client a file: it says so.
	await page.click('#custom-rule-set-editor button:has-text("File")')
	await page.waitForSelector('#custom-rule-set-editor [role="alert"]:has-text("Choosing files needs the desktop window")', { timeout: STEP_TIMEOUT_MS })
	await page.fill('#custom-rule-set-editor input[name="name"]', 'Ads')
	await page.fill('#custom-rule-set-editor input[name="url"]', `${baseUrl}/sub/ads.txt`)
	await page.click('#custom-rule-set-editor [data-field="target"] [role="combobox"]')
	await page.click('#custom-rule-set-editor [role="option"]:has-text("Block")')
	await page.click('#custom-rules-save')
	const card = await Promise.race([
		page.waitForSelector('#custom-rule-sets [data-entry]', { timeout: IMPORT_TIMEOUT_MS }).then(() => ''),
		page.waitForSelector('#custom-rule-set-editor [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
			.then(alert => alert.textContent(), () => new Promise(() => undefined)),
	])
	assert.equal(card, '', `the rule set was refused: ${card}`)
	await page.waitForSelector('#custom-rule-set-editor[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS }).catch(() => undefined)
	assert.match(await page.textContent('#custom-rule-sets [data-entry]'), /Route matches · Block/)
	await screenshot(page, 'rules-user-sets')
	await page.keyboard.press('Escape')
	await page.waitForSelector('#custom-rule-sets[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })

	// The listing shows route rules: the user set is one rule naming its rule set.
	await searchRules(page, 'quenmoor-user-')
	const listed = await rows(page)
	assert.equal(listed.length, 1)
	assert.match(listed[0], /^LOGICAL \| \{"rule_set":\["quenmoor-user-[^"]+"\]\} \| Block \| User rule sets$/)
	assert.deepEqual(errors, [])
})

test('a rule file padded to 1.5 MiB is read in the page\'s worker and refused while the page keeps its frames', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('#rules-custom')
	await page.waitForSelector('#custom-rule-sets[open]')
	const kept = await page.locator('#custom-rule-sets [data-entry]').count()
	await page.click('#custom-rules-add')
	await page.waitForSelector('#custom-rule-set-editor[open]')
	await page.fill('#custom-rule-set-editor input[name="name"]', 'Padded')
	await page.fill('#custom-rule-set-editor input[name="url"]', `${baseUrl}/sub/padded-rules.yaml`)
	await watchFrames(page)
	await page.click('#custom-rules-save')
	const alert = page.locator('#custom-rule-set-editor [role="alert"]')
	await alert.waitFor({ timeout: IMPORT_TIMEOUT_MS })
	const longest = await longestFrame(page)
	assert.equal((await alert.textContent()).trim(), 'The rule file is invalid')
	assert.ok(page.workers().some(worker => worker.url().includes('/assets/yamlReader.worker')), 'the page read the file in its worker')
	assert.ok(longest < FRAME_BOUND_MS, `the page stopped for ${longest.toFixed(0)} ms`)
	await page.keyboard.press('Escape')
	await page.waitForSelector('#custom-rule-set-editor[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	assert.equal(await page.locator('#custom-rule-sets [data-entry]').count(), kept)
	await page.keyboard.press('Escape')
	await page.waitForSelector('#custom-rule-sets[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(errors, [])
})

// The stored rule sets a hand edit broke in one entry: the others stay and
// are listed, the broken one is kept in a copy beside the settings file
// before the list is written without it, and the page says how many and
// where. A reload finds the list whole and says nothing more.
test('a user rule set that cannot be read is kept in a copy and the others stay', { timeout: TEST_TIMEOUT_MS }, async () => {
	const usable = {
		id: 'mine', name: 'Mine', enabled: false, source: 'mine.txt', remote: false, size: 12,
		digest: 'c'.repeat(64), mode: 'route', target: 'direct', rules: [{ domain_suffix: ['home.test'] }],
	}
	const broken = { ...usable, id: 'broken', name: '', digest: 'not a digest' }
	const { env, dataDir } = await clientEnvironment(workspace)
	await writeFile(path.join(dataDir, 'velmora-settings.json'), JSON.stringify({ customRuleSets: [broken, usable] }))
	const { url, child } = await startClient(workspace, env)
	const page = await browser.context.newPage()
	try {
		await page.goto(url)
		const copy = path.join(dataDir, 'velmora-settings.dropped.json')
		await page.getByText(`Records that could not be used were kept aside (1): ${copy}`).waitFor({ timeout: STEP_TIMEOUT_MS })
		await screenshot(page, 'rules-user-sets-set-aside')
		const kept = JSON.parse(await readFile(copy, 'utf8'))
		assert.deepEqual(kept.map(entry => entry.record), [broken])
		const stored = JSON.parse(await readFile(path.join(dataDir, 'velmora-settings.json'), 'utf8'))
		assert.deepEqual(stored.customRuleSets.map(entry => entry.id), ['mine'])

		for (const round of ['first', 'after a reload']) {
			if (round !== 'first') {
				await page.reload()
			}
			await page.click('[data-page="connections"]')
			await page.click('#connections-view button:has-text("Rules")')
			await page.click('#rules-custom')
			await page.waitForSelector('#custom-rule-sets[open]')
			assert.match(await page.textContent('#custom-rule-sets [data-entry]'), /Mine/, round)
			await page.keyboard.press('Escape')
		}
		assert.equal(JSON.parse(await readFile(copy, 'utf8')).length, 1, 'kept once')
	} finally {
		await page.close()
		await stop(child)
	}
})

const BUSY = 'A connection operation is in progress. Try again shortly.'

test('a rule added in the rules dialog is stored and listed before the catch-all', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.fill('#rules-search', '')
	await page.click('#rules-edit')
	await page.waitForSelector('#profile-rules[open]')
	const values = await page.$$eval('#profile-rules .simple-row__value', list => list.map(item => item.textContent.trim()))
	assert.deepEqual(values, ['home.test'])
	// Not a domain: refused in place, nothing added.
	await page.fill('#profile-rules input[name="content"]', 'bad domain!!')
	await page.click('#profile-rules-submit')
	await page.waitForSelector('#profile-rules :text("The content is not valid for this type")')
	assert.equal(await page.$('#profile-rules [data-value="bad domain!!"]'), null)
	await page.fill('#profile-rules input[name="content"]', 'work.test')
	await page.click('#profile-rules-submit')
	await page.waitForSelector('#profile-rules [data-value="work.test"]')
	// The client answers "busy" at once while the previous step's profile
	// work still holds the connection for a moment; a user presses again.
	let refusal = BUSY
	for (let attempt = 0; refusal === BUSY && attempt < 20; attempt++) {
		if (attempt > 0) {
			await page.waitForTimeout(250)
		}
		await page.click('#profile-rules-save')
		refusal = (await Promise.race([
			page.waitForSelector('#profile-rules', { state: 'detached', timeout: IMPORT_TIMEOUT_MS }).then(() => ''),
			page.waitForSelector('#profile-rules [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
				.then(alert => alert.textContent(), () => new Promise(() => undefined)),
		])).trim()
	}
	assert.equal(refusal, '', `the rules were refused: ${refusal}`)

	// In order: the subscription's domain rule, the user's rule before the
	// catch-all, then the catch-all that the MATCH line became.
	await page.fill('#rules-search', 'test')
	await page.waitForFunction(() => {
		const values = [...document.querySelectorAll('.rules__table tbody tr td:nth-child(2)')].map(cell => cell.textContent.trim())
		return values.length === 2 && values.includes('work.test') && values.includes('home.test')
	}, undefined, { timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(await rows(page), ['DOMAIN-SUFFIX | home.test | Direct | Subscription', 'DOMAIN-SUFFIX | work.test | Direct | User rule sets'])
	const userOrder = await page.$eval('.rules__table tbody tr:nth-child(2) td', cell => Number(cell.title.replace(/\D/g, '')))
	await page.fill('#rules-search', 'MATCH')
	await page.waitForFunction(() => document.querySelectorAll('.rules__table tbody tr').length === 1, undefined, { timeout: STEP_TIMEOUT_MS })
	assert.match((await rows(page))[0], /^MATCH \| \* \| .+ \| Subscription$/)
	assert.equal(await page.$eval('.rules__table tbody tr td', cell => Number(cell.title.replace(/\D/g, ''))), userOrder + 1)
	await screenshot(page, 'rules-after-edit')
	assert.deepEqual(errors, [])
})

// The rules dialog's form at both window sizes: the type's name with its
// code fits its selector, and no control lies over another or over the
// filter's label.
test('the rules dialog\'s form keeps its controls apart at both window sizes', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	for (const size of [{ width: 980, height: 760 }, { width: 1280, height: 800 }]) {
		await page.setViewportSize(size)
		await page.click('#rules-edit')
		await page.waitForSelector('#profile-rules[open]')
		const layout = await page.evaluate(() => {
			const dialog = document.querySelector('#profile-rules')
			const parts = {
				type: dialog.querySelector('[data-field="type"] [role="combobox"]'),
				content: dialog.querySelector('input[name="content"]'),
				policy: dialog.querySelector('[data-field="policy"] [role="combobox"]'),
				submit: dialog.querySelector('#profile-rules-submit'),
				filter: dialog.querySelector('input[name="filter"]').closest('.base-input').querySelector('label'),
			}
			const boxes = Object.fromEntries(Object.entries(parts).map(([name, element]) => [name, element.getBoundingClientRect().toJSON()]))
			const typeText = parts.type.querySelector('span')
			return {
				boxes,
				typeLabel: typeText.textContent.trim(),
				typeClipped: typeText.scrollWidth > typeText.clientWidth + 1,
				dialog: dialog.getBoundingClientRect().toJSON(),
			}
		})
		assert.equal(layout.typeLabel, 'Domain suffix (DOMAIN-SUFFIX)')
		assert.equal(layout.typeClipped, false, `${size.width}: the type's name is cut`)
		const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5
		const names = Object.keys(layout.boxes)
		for (const [index, first] of names.entries()) {
			const box = layout.boxes[first]
			assert.ok(box.left >= layout.dialog.left && box.right <= layout.dialog.right, `${size.width}: ${first} leaves the dialog`)
			for (const second of names.slice(index + 1)) {
				assert.equal(overlap(box, layout.boxes[second]), false, `${size.width}: ${first} lies over ${second}`)
			}
		}
		for (const scheme of ['light', 'dark']) {
			await page.emulateMedia({ colorScheme: scheme })
			await screenshot(page, `rules-dialog-${scheme}-${size.width}`)
		}
		await page.emulateMedia({ colorScheme: 'light' })
		await page.keyboard.press('Escape')
		await page.waitForSelector('#profile-rules', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	}
	await page.setViewportSize({ width: 980, height: 760 })
	assert.deepEqual(errors, [])
})

// A list as large as a rule file may hold, as a user's own rule set: it is
// kept whole in the stored rule sets as one rule with all its names, read
// again after a reload, and the core routes a listed name by it. The page
// keeps its frames meanwhile.
test('a user rule file of 100,000 names is kept, survives a reload and routes a listed name', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await openUserRuleSets(page)
	await page.click('#custom-rules-add')
	await page.waitForSelector('#custom-rule-set-editor[open]')
	await page.fill('#custom-rule-set-editor input[name="name"]', 'Names')
	await page.fill('#custom-rule-set-editor input[name="url"]', `${baseUrl}/sub/names.txt`)
	await watchFrames(page)
	await page.click('#custom-rules-save')
	const card = page.locator('#custom-rule-sets [data-entry]', { hasText: 'Names' })
	const refusal = await Promise.race([
		card.waitFor({ timeout: IMPORT_TIMEOUT_MS }).then(() => ''),
		page.waitForSelector('#custom-rule-set-editor [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
			.then(alert => alert.textContent(), () => new Promise(() => undefined)),
	])
	const longest = await longestFrame(page)
	assert.equal(refusal, '', `the rule set was refused: ${refusal}`)
	assert.ok(longest < FRAME_BOUND_MS, `the page stopped for ${longest.toFixed(0)} ms`)
	assert.match(await card.textContent(), /Route matches · Direct/)
	const stored = JSON.parse(await readFile(path.join(dataDir, 'velmora-settings.json'), 'utf8'))
	const entry = stored.customRuleSets.find(item => item.name === 'Names')
	assert.equal(entry.rules.length, 1, 'the list is one rule')
	assert.equal(entry.rules[0].domain_suffix.length, LIST_NAMES)
	assert.ok(entry.rules[0].domain_suffix.includes('s012345.test'))
	await page.waitForSelector('#custom-rule-set-editor[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	await page.keyboard.press('Escape')
	await page.waitForSelector('#custom-rule-sets[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })

	await page.reload()
	await openUserRuleSets(page)
	await card.waitFor({ timeout: STEP_TIMEOUT_MS })
	await page.keyboard.press('Escape')
	await page.waitForSelector('#custom-rule-sets[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })

	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected')
	for (const host of [LISTED_HOST, UNLISTED_HOST]) {
		download(host)
	}
	await page.click('[data-page="connections"]')
	await page.click('#connections-view button:has-text("Connections")')
	const chainOf = host => page.textContent(`.connection-row:has(.connection-row__host:has-text("${host}")) .connection-row__chain`,
		{ timeout: STEP_TIMEOUT_MS })
	assert.equal((await chainOf(LISTED_HOST))?.trim(), 'Direct')
	assert.match((await chainOf(UNLISTED_HOST))?.trim() ?? '', /^Node 01 \/ Proxy/)
	await screenshot(page, 'rules-user-list-routed')
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected')
	assert.deepEqual(errors, [])
})

const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)
const storedSets = async () => JSON.parse(await readFile(path.join(dataDir, 'velmora-settings.json'), 'utf8')).customRuleSets

// What of the open dialog `selector` does not fit the window: the page
// wider than the window, the dialog or anything in it past the window's or
// the dialog's sides, a button's, label's or alert's text wider than its
// box (a text cut with an ellipsis is cut on purpose: a source address).
function dialogMisfits(page, selector) {
	return page.$eval(selector, dialog => {
		const problems = []
		const name = element => `${element.tagName.toLowerCase()} "${element.textContent.trim().slice(0, 50)}"`
		if (document.documentElement.scrollWidth > innerWidth) {
			problems.push(`the page is ${document.documentElement.scrollWidth} px wide in ${innerWidth} px`)
		}
		const box = dialog.getBoundingClientRect()
		if (box.left < 0 || box.right > innerWidth) {
			problems.push(`the dialog spans ${box.left}–${box.right} px in ${innerWidth} px`)
		}
		for (const element of dialog.querySelectorAll('*')) {
			const rect = element.getBoundingClientRect()
			if (element.getClientRects().length > 0 && rect.width > 0 && (rect.left < box.left - 0.5 || rect.right > box.right + 0.5)) {
				problems.push(`past the dialog's side: ${name(element)}`)
			}
		}
		for (const element of dialog.querySelectorAll('button, label, h2, [role="alert"], .muted')) {
			if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).textOverflow !== 'ellipsis') {
				problems.push(`text wider than its box: ${name(element)}`)
			}
		}
		return problems
	})
}

// A list past the limit is refused by its size before it is read, in the
// user's language, naming the file by its address and its size; the
// refusal fits the editor and nothing is added.
test('a user rule file past 1.5 MiB is refused by its size, named, in German, and the rule-set list and editor fit the smallest window', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const de = await table('de')
	await page.setViewportSize(SMALLEST)
	await chooseLanguage(page, 'de', dataDir, de['nav.overview'])
	try {
		const kept = await storedSets()
		await openUserRuleSets(page, de['nav.rules'])
		assert.match(await page.textContent('#custom-rule-sets [data-entry]'), new RegExp(`${de['customRules.route']} · ${de['customRules.block']}`))
		assert.deepEqual(await dialogMisfits(page, '#custom-rule-sets'), [], 'the list at 900×640')
		await screenshot(page, 'rules-user-sets-de-900')
		await page.click('#custom-rules-add')
		await page.waitForSelector('#custom-rule-set-editor[open]')
		const url = `${baseUrl}/sub/names-large.txt`
		await page.fill('#custom-rule-set-editor input[name="name"]', 'Groß')
		await page.fill('#custom-rule-set-editor input[name="url"]', url)
		await page.click('#custom-rules-save')
		const alert = page.locator('#custom-rule-set-editor [role="alert"]')
		await alert.waitFor({ timeout: IMPORT_TIMEOUT_MS })
		assert.equal((await alert.textContent()).trim(),
			de['error.ruleFileTooLarge'].replace('{name}', url).replace('{size}', '1.7 MiB').replace('{limit}', '1.5 MiB'))
		const fits = await alert.evaluate(element => {
			const box = element.getBoundingClientRect()
			const dialog = element.closest('dialog').getBoundingClientRect()
			return box.left >= dialog.left && box.right <= dialog.right && document.documentElement.scrollWidth <= window.innerWidth
		})
		assert.ok(fits, 'the refusal fits the editor')
		// With an address the editor shows its refresh interval and proxy switch too.
		assert.ok(await page.isVisible(`#custom-rule-set-editor label:has-text("${de['customRules.proxy']}")`))
		assert.deepEqual(await dialogMisfits(page, '#custom-rule-set-editor'), [], 'the editor at 900×640')
		await screenshot(page, 'rules-user-file-too-large-de')
		await page.keyboard.press('Escape')
		await page.waitForSelector('#custom-rule-set-editor[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
		assert.deepEqual(await storedSets(), kept)
		await page.waitForFunction(count => document.querySelectorAll('#custom-rule-sets [data-entry]').length === count, kept.length,
			{ timeout: STEP_TIMEOUT_MS })
		await page.keyboard.press('Escape')
		await page.waitForSelector('#custom-rule-sets[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	} finally {
		// A reload closes what a failure left open.
		await page.reload()
		await chooseLanguage(page, 'en', dataDir, (await table('en'))['nav.overview'])
		await page.setViewportSize(DEFAULT_SIZE)
	}
	assert.deepEqual(errors, [])
})

// After the list of 100,000 names above, 30,000 more would take the rule
// sets past the 1.75 MiB they may take together: the refusal says so in
// the user's language with what they would take and the limit, fits the
// editor at the smallest window, and nothing is added.
test('rule sets that would take more than they may together are refused by their size and the limit, in Japanese', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const ja = await table('ja')
	await page.setViewportSize(SMALLEST)
	await chooseLanguage(page, 'ja', dataDir, ja['nav.overview'])
	try {
		const kept = await storedSets()
		assert.ok(kept.some(entry => entry.name === 'Names'), 'the list of 100,000 names is stored')
		await openUserRuleSets(page, ja['nav.rules'])
		assert.match(await page.textContent('#custom-rule-sets [data-entry]'), new RegExp(`${ja['customRules.route']} · ${ja['customRules.block']}`))
		assert.deepEqual(await dialogMisfits(page, '#custom-rule-sets'), [], 'the list at 900×640')
		await screenshot(page, 'rules-user-sets-ja-900')
		await page.click('#custom-rules-add')
		await page.waitForSelector('#custom-rule-set-editor[open]')
		await page.fill('#custom-rule-set-editor input[name="name"]', 'もっと')
		await page.fill('#custom-rule-set-editor input[name="url"]', `${baseUrl}/sub/names-more.txt`)
		await page.click('#custom-rules-save')
		const alert = page.locator('#custom-rule-set-editor [role="alert"]')
		await alert.waitFor({ timeout: IMPORT_TIMEOUT_MS })
		const shown = (await alert.textContent()).trim()
		const escaped = ja['customRules.setsTooLarge'].replace(/[.*+?^$()|[\]\\]/g, '\\$&')
		const refusal = new RegExp(`^${escaped.replace('{size}', '(\\d+\\.\\d) MiB').replace('{limit}', '1\\.75 MiB')}$`).exec(shown)
		assert.ok(refusal, `the refusal reads: ${shown}`)
		assert.ok(Number(refusal[1]) > 1.75, `the rule sets would take ${refusal[1]} MiB`)
		assert.deepEqual(await dialogMisfits(page, '#custom-rule-set-editor'), [], 'the editor at 900×640')
		await screenshot(page, 'rules-user-sets-too-large-ja')
		await page.keyboard.press('Escape')
		await page.waitForSelector('#custom-rule-set-editor[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
		assert.deepEqual(await storedSets(), kept)
		assert.equal(await page.locator('#custom-rule-sets [data-entry]').count(), kept.length)
		await page.keyboard.press('Escape')
		await page.waitForSelector('#custom-rule-sets[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	} finally {
		await page.reload()
		await chooseLanguage(page, 'en', dataDir, (await table('en'))['nav.overview'])
		await page.setViewportSize(DEFAULT_SIZE)
	}
	assert.deepEqual(errors, [])
})
