// The subscriptions page's node-list dialog, source editor and the
// overview's usage panel with the real headless client, its converter and
// core stand-ins: the provider's usage header reaches the overview, deleting
// a node in the dialog stores a configuration the core accepts and the nodes
// page shows, and the source editor lays itself out under the page's policy.
// The add dialog says in the page's language what is wrong with an address
// or with what it answered, and a save on a full or read-only disk says so:
// as root the client keeps its data on a small disk of its own, in a mount
// namespace only it sees.

import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'

import {
	addSubscription, clientEnvironment, freeLoopbackPort, launchBrowser, screenshot, startClient, startEndpoints,
	STEP_TIMEOUT_MS, Workspace,
} from './support.mjs'

const TEST_TIMEOUT_MS = 90_000
// Fetching, converting and checking a subscription with the sanitizer build
// on a loaded machine can take a while.
const IMPORT_TIMEOUT_MS = 90_000
const GIB = 1024 ** 3
const USERINFO = `upload=${GIB}; download=${2 * GIB}; total=${10 * GIB}`
const workspace = new Workspace()
let browser
let endpoints
// The client's process and data folder when that folder is a disk of its own.
let ownDisk
const run = promisify(execFile)

// A mount namespace of its own, where a 32 MiB disk lies over the data
// folder; it goes with the client.
const OWN_DISK_LAUNCHER = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
	'mount -t tmpfs -o size=32m,mode=0700 quenmoor-e2e "$QUENMOOR_DATA_DIR" && exec "$0" "$@"']

// Runs `script` (sh, with the data folder as $1) in the client's mount
// namespace.
function onOwnDisk(script) {
	return run('nsenter', ['-t', String(ownDisk.pid), '-m', '--', 'sh', '-c', script, 'sh', ownDisk.dataDir])
}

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

// Documents an address may answer in place of a subscription, and one the
// core would refuse to start.
const SIGN_IN_PAGE = '<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body><form>Password</form></body></html>\n'
const DETOUR_CIRCLE = JSON.stringify({
	outbounds: [
		{ type: 'socks', tag: 'a', server: '127.0.0.1', server_port: 1081, detour: 'b' },
		{ type: 'socks', tag: 'b', server: '127.0.0.1', server_port: 1082, detour: 'a' },
	],
})

function unreachableProvider(port) {
	return [
		'proxies:',
		'  - {name: "Keep 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
		'rule-providers:',
		`  blocked: {type: http, behavior: domain, url: "http://127.0.0.1:${port}/sub/s3cr3t-token/rules.yaml"}`,
		'rules:',
		'  - RULE-SET,blocked,REJECT',
		'  - MATCH,Keep 01',
		'',
	].join('\n')
}

async function canUseOwnDisk() {
	if (process.getuid?.() !== 0) {
		return false
	}
	return run('unshare', ['--mount', '--propagation', 'private', 'true']).then(() => true, () => false)
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), clashDocument())
	await writeFile(path.join(fixtures, 'login.html'), SIGN_IN_PAGE)
	await writeFile(path.join(fixtures, 'empty.txt'), '\n')
	await writeFile(path.join(fixtures, 'circle.json'), DETOUR_CIRCLE)
	await writeFile(path.join(fixtures, 'provider.yaml'), unreachableProvider(await freeLoopbackPort()))
	endpoints = await startEndpoints(workspace, fixtures)
	const { env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	})
	const diskOfItsOwn = await canUseOwnDisk()
	const { child, url } = await startClient(workspace, env, ['--headless'], diskOfItsOwn ? OWN_DISK_LAUNCHER : [])
	ownDisk = diskOfItsOwn ? { pid: child.pid, dataDir } : undefined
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

// The add dialog's answer to `url`, as the user reads it; the dialog is
// closed again after.
async function refusalOf(page, url) {
	await page.click('[data-page="sub"]')
	await page.getByRole('button', { name: 'Add subscription' }).click()
	const dialog = page.getByRole('dialog', { name: 'Add subscription' })
	await dialog.getByLabel('Name').fill('Refused')
	await dialog.getByLabel('Subscription URL').fill(url)
	await dialog.getByRole('button', { name: 'Import and use' }).click()
	// A form the browser's own check stops answers nothing on the page.
	const text = await dialog.getByRole('alert').textContent({ timeout: IMPORT_TIMEOUT_MS })
		.then(answer => answer.trim(), () => '(no answer on the page)')
	await page.keyboard.press('Escape')
	await page.waitForSelector('#add-subscription[open]', { state: 'detached' })
	return text
}

test('the add dialog says in the page\'s words what is wrong with an address or with what it answered', { timeout: 4 * TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const base = endpoints.baseUrls.https
	const cases = [
		['htp:/not a url', 'This is not a web address. An address starts with https://, for example https://provider.example/sub.'],
		['ftp://provider.example/sub', 'Addresses starting with ftp:// cannot be downloaded. A subscription address starts with https:// (http:// only for this computer).'],
		// One node's link, pasted where the subscription's address goes.
		['vless://6b1c0f0e-6a35-4d0c-9a1e-3c1b8f1d2e01@node.example:443?security=tls#Tokyo',
			'This is the share link of one node, not a subscription address. Save such links in a text file and import it with “Or import a local file”, or add them to a subscription under “Nodes” in its card’s menu.'],
		// The browser's own check would stop this one in the browser's language.
		['example.com/sub', 'A web address starts with https:// — did you mean https://example.com/sub?'],
		[`${base}/fixtures/login.html?type=text%2Fhtml`, 'The address answered a web page, not a subscription — often a sign-in page or a notice from the provider. Open the link in a browser to see it, or ask the provider for the subscription link.'],
		[`${base}/fixtures/empty.txt`, 'The subscription is empty: the document has nothing in it. Check the link or the file, or ask the provider whether the subscription still has nodes.'],
		[`${base}/sub/missing.yaml`, 'The subscription was not found: the server has nothing at this address. Check that the link works in a browser, or ask the provider for the current link.'],
		[`${base}/sub/circle.json`, 'The outbounds of this profile go through each other in a circle (a → b → a); the core refuses to start like that.'],
	]
	const answers = []
	for (const [url] of cases) {
		answers.push([url, await refusalOf(page, url)])
	}
	assert.deepEqual(answers, cases)
	const provider = await refusalOf(page, `${base}/sub/provider.yaml`)
	assert.match(provider, /^The rule provider "blocked" could not be reached at http:\/\/127\.0\.0\.1:\d+\/sub\/\[REDACTED\]\/rules\.yaml: the server refused the connection\. The previous profile was not replaced\.$/)
	assert.doesNotMatch(provider, /s3cr3t|native\./)

	// In German the page's own check speaks German.
	await page.click('[data-page="settings"]')
	await page.click('.settings-page__categories button >> nth=0')
	await page.locator('.settings-panel [role="combobox"]').first().click()
	await page.getByRole('option', { name: 'Deutsch' }).click()
	await page.waitForSelector('[data-page="sub"] .nav__label:text-is("Abos")', { timeout: STEP_TIMEOUT_MS })
	await page.click('[data-page="sub"]')
	await page.getByRole('button', { name: 'Abo hinzufügen' }).click()
	const dialog = page.getByRole('dialog', { name: 'Abo hinzufügen' })
	await dialog.getByLabel('Name').fill('Abgelehnt')
	await dialog.getByLabel('Abo-URL').fill('example.com/sub')
	await dialog.getByRole('button', { name: 'Importieren und verwenden' }).click()
	assert.equal((await dialog.getByRole('alert').textContent()).trim(),
		'Eine Webadresse beginnt mit https:// – meinten Sie https://example.com/sub?')
	await screenshot(page, 'subscription-add-not-a-web-address-de')
	await page.keyboard.press('Escape')
	await page.click('[data-page="settings"]')
	await page.click('.settings-page__categories button >> nth=0')
	await page.locator('.settings-panel [role="combobox"]').first().click()
	await page.getByRole('option', { name: 'English' }).click()
	await page.waitForSelector('[data-page="sub"] .nav__label:text-is("Subscriptions")', { timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(errors, [])
})

// What the node-list dialog answers to the removal of "Keep 03".
async function nodeSaveRefusal(page) {
	await page.click('[data-page="sub"]')
	await page.click('[data-subscription="Metered"]', { button: 'right' })
	await page.click('.card-menu [role="menuitem"]:has-text("Nodes")')
	await page.waitForSelector('#profile-nodes[open]')
	await page.click('#profile-nodes [data-tag="Keep 03"] button')
	await page.click('#profile-nodes-save')
	const text = (await page.textContent('#profile-nodes [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })).trim()
	await page.keyboard.press('Escape')
	await page.waitForSelector('#profile-nodes', { state: 'detached' })
	return text
}

test('a save on a full or a read-only disk says so, and names no file', { timeout: TEST_TIMEOUT_MS }, async t => {
	if (ownDisk === undefined) {
		t.skip('no mount namespace of its own here')
		return
	}
	const { page, errors } = browser
	await onOwnDisk('cat /dev/zero > "$1/filler" 2>/dev/null; true')
	try {
		assert.equal(await nodeSaveRefusal(page),
			'The disk is full, so the file could not be written; what was stored before is unchanged. Free some space and try again.')
	} finally {
		await onOwnDisk('rm -f "$1/filler"')
	}
	// The client keeps files open for writing there, which a read-only
	// remount of the disk would wait for: a read-only view of the folder
	// goes over it instead, and what is opened from now on is opened there.
	await onOwnDisk('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"')
	try {
		assert.equal(await nodeSaveRefusal(page),
			'The disk is read-only, so the file could not be written; what was stored before is unchanged.')
	} finally {
		await onOwnDisk('umount "$1"')
	}
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node="Keep 03"]')
	assert.deepEqual(errors, [])
})

// A record of the stored list no page can use is kept beside the list
// before the page saves the list without it; when the disk fills up in
// between, the page says both that nothing was saved and where the record
// is kept, by the file's name alone.
test('a save refused on a full disk after it kept what it dropped says where that is', { timeout: TEST_TIMEOUT_MS }, async t => {
	if (ownDisk === undefined) {
		t.skip('no mount namespace of its own here')
		return
	}
	const { page } = browser
	const stored = JSON.parse((await onOwnDisk('cat "$1/subscriptions.json"')).stdout)
	const foreign = { name: 'Travel', url: `${endpoints.baseUrls.http}/sub/travel.yaml`, content: 'proxies: []\n' }
	const planted = path.join(await workspace.dir('quenmoor-e2e-list-'), 'subscriptions.json')
	await writeFile(planted, JSON.stringify([...stored, foreign]))
	// One page of the disk is left: the kept copy takes it, the list finds none.
	await onOwnDisk(`cp '${planted}' "$1/subscriptions.json" && { cat /dev/zero > "$1/filler" 2>/dev/null; truncate -s -4096 "$1/filler"; }`)
	try {
		await page.reload()
		const said = page.getByText('Records that could not be used were kept aside first (1): subscriptions.dropped.json')
		await said.first().waitFor({ timeout: STEP_TIMEOUT_MS })
		assert.match(await said.first().textContent(), /^The disk is full, so the file could not be written; what was stored before is unchanged\. Free some space and try again\. /)
		await screenshot(page, 'subscription-save-refused-kept')
		const kept = JSON.parse((await onOwnDisk('cat "$1/subscriptions.dropped.json"')).stdout)
		assert.deepEqual(kept.map(entry => entry.record), [foreign])
		assert.equal((await onOwnDisk('cat "$1/subscriptions.json"')).stdout, await readFile(planted, 'utf8'))
	} finally {
		await onOwnDisk('rm -f "$1/filler"')
	}
	// With room again the list is saved without it, and kept once.
	await page.reload()
	await page.getByText('Records that could not be used were kept aside (1)').first().waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(JSON.parse((await onOwnDisk('cat "$1/subscriptions.json"')).stdout).map(record => record.name),
		stored.map(record => record.name))
	assert.equal(JSON.parse((await onOwnDisk('cat "$1/subscriptions.dropped.json"')).stdout).length, 1)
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
