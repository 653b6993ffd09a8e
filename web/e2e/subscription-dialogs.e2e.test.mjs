// The subscriptions page's node-list dialog, source editor and the
// overview's usage panel with the real headless client, its converter and
// core stand-ins: the provider's usage header reaches the overview, deleting
// a node in the dialog stores a configuration the core accepts and the nodes
// page shows, and the source editor lays itself out under the page's policy.

import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, clientEnvironment, launchBrowser, screenshot, startClient, startEndpoints, Workspace,
} from './support.mjs'

const TEST_TIMEOUT_MS = 90_000
// Fetching, converting and checking a subscription with the sanitizer build
// on a loaded machine can take a while.
const IMPORT_TIMEOUT_MS = 90_000
const GIB = 1024 ** 3
const USERINFO = `upload=${GIB}; download=${2 * GIB}; total=${10 * GIB}`
const workspace = new Workspace()
let browser

function clashDocument() {
	return [
		'proxies:',
		'  - {name: "Keep 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'  - {name: "Drop 02", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
		'  - {name: "Keep 03", type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: secret}',
		'proxy-groups:',
		'  - {name: Proxy, type: select, proxies: ["Keep 01", "Drop 02", "Keep 03"]}',
		'rules:',
		'  - MATCH,Proxy',
		'',
	].join('\n')
}

const rowTags = page => page.$$eval('#profile-nodes .nodes-row', rows => rows.map(row => row.getAttribute('data-tag')))
const nodeCards = page => page.$$eval('.node-card[data-node]', cards => cards.map(card => card.getAttribute('data-node')))

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)
	const { env } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	})
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	const { page } = browser
	// What the page's policy refused, as the page itself was told.
	await page.addInitScript(() => {
		window.__policyViolations = []
		document.addEventListener('securitypolicyviolation', event => {
			window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`)
		})
	})
	await page.goto(url)
	await addSubscription(page, 'Metered', `${endpoints.baseUrls.https}/sub/clash.yaml?userinfo=${encodeURIComponent(USERINFO)}`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('the overview shows what the provider reported about the traffic', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="home"]')
	await page.waitForSelector('#subscription-usage')
	assert.equal(await page.$$eval('#usage-remaining > *', parts => parts.map(part => part.textContent.trim()).join(' ')), '7.0 GB')
	assert.equal((await page.textContent('#usage-caption'))?.trim(), 'Remaining traffic')
	assert.equal(await page.getAttribute('#subscription-usage [role="progressbar"]', 'aria-valuenow'), '30')
	assert.equal((await page.textContent('#usage-used'))?.trim(), 'Used 3.0 GB / 10.0 GB')
	assert.equal((await page.textContent('#usage-footer'))?.trim(), 'Metered')
	await screenshot(page, 'overview-usage')
	assert.deepEqual(errors, [])
})

test('deleting a node in the node-list dialog stores a working profile without it', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="sub"]')
	await page.click('[data-subscription="Metered"]', { button: 'right' })
	await page.click('.card-menu [role="menuitem"]:has-text("Nodes")')
	await page.waitForSelector('#profile-nodes[open]')
	assert.deepEqual(await rowTags(page), ['Keep 01', 'Drop 02', 'Keep 03'])
	await page.fill('#profile-nodes input[name="filter"]', 'drop')
	assert.deepEqual(await rowTags(page), ['Drop 02'])
	await page.click('#profile-nodes [data-tag="Drop 02"] button')
	await page.fill('#profile-nodes input[name="filter"]', '')
	assert.deepEqual(await rowTags(page), ['Keep 01', 'Keep 03'])
	await screenshot(page, 'subscription-nodes-dialog')
	await page.click('#profile-nodes-save')
	// A refused save leaves the dialog open with the reason: report it at once.
	const refusal = await Promise.race([
		page.waitForSelector('#profile-nodes', { state: 'detached', timeout: IMPORT_TIMEOUT_MS }).then(() => ''),
		page.waitForSelector('#profile-nodes [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
			.then(alert => alert.textContent(), () => new Promise(() => undefined)),
	])
	assert.equal(refusal, '')

	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node="Keep 03"]')
	assert.deepEqual(await nodeCards(page), ['Keep 01', 'Keep 03'])
	assert.deepEqual(errors, [])
})

test('the source editor shows its line numbers beside the text, and the page\'s policy refuses nothing', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="sub"]')
	await page.click('[data-subscription="Metered"]', { button: 'right' })
	await page.click('.card-menu [role="menuitem"]:has-text("Edit subscription")')
	await page.waitForSelector('#profile-editor[open] .cm-content')
	const boxes = await page.evaluate(() => {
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
			numberOne: box(numberOne),
			lineOne: box(editor.querySelector('.cm-line')),
		}
	})
	await screenshot(page, 'subscription-source-editor')
	assert.ok(boxes.gutter.right <= boxes.content.left + 1, `the gutter ${JSON.stringify(boxes.gutter)} stands left of the text ${JSON.stringify(boxes.content)}`)
	assert.ok(Math.abs(boxes.numberOne.top - boxes.lineOne.top) < 4, `line 1's number ${JSON.stringify(boxes.numberOne)} stands level with line 1 ${JSON.stringify(boxes.lineOne)}`)
	assert.deepEqual(await page.evaluate(() => window.__policyViolations), [])
	await page.keyboard.press('Escape')
	await page.waitForSelector('#profile-editor', { state: 'detached' })
	assert.deepEqual(errors, [])
})

// The focused element as the keyboard user meets it: inside the dialog or
// not, its role and name as the accessibility tree has them, and whether it
// is to be seen.
async function focusStop(page) {
	const where = await page.evaluate(() => {
		const element = document.activeElement
		if (!element || element === document.body) {
			return { inDialog: false, seen: false, none: true }
		}
		const box = element.getBoundingClientRect()
		return { inDialog: Boolean(element.closest('#add-subscription')), seen: box.width >= 4 && box.height >= 4 }
	})
	const tree = where.none ? '(the focus left the page)' : await page.locator('*:focus').ariaSnapshot()
	return { ...where, named: /^- \w+ "[^"]+"/.test(tree), tree: tree.split('\n')[0] }
}

test('the add dialog keeps the keyboard inside, each stop named and seen', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="sub"]')
	await page.getByRole('button', { name: 'Add subscription', exact: true }).click()
	await page.waitForSelector('#add-subscription[open]')
	await page.waitForFunction(() => document.activeElement?.closest('#add-subscription') !== null)
	const first = await focusStop(page)
	const stops = [first]
	// Round the dialog once: every stop is inside it, named and to be seen,
	// and the first comes back without a stop outside between.
	for (let step = 0; step < 20; step++) {
		await page.keyboard.press('Tab')
		const stop = await focusStop(page)
		if (stop.tree === first.tree && stops.length > 1) {
			break
		}
		stops.push(stop)
	}
	const faults = stops.filter(stop => !stop.inDialog || !stop.named || !stop.seen)
	assert.deepEqual(faults, [], JSON.stringify(stops))
	assert.equal(await focusStop(page).then(stop => stop.tree), first.tree, `after ${stops.length} stops: ${JSON.stringify(stops)}`)
	// Back from the first stop is the last one.
	await page.keyboard.press('Shift+Tab')
	assert.equal((await focusStop(page)).tree, stops.at(-1).tree)
	await page.keyboard.press('Escape')
	await page.waitForSelector('#add-subscription[open]', { state: 'detached' })
	assert.deepEqual(errors, [])
})
