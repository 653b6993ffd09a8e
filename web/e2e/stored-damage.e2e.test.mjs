// Stored files as a crash, a full disk or a hand edit leave them, with the
// real headless client started again on them: a cut settings store keeps
// the subscription list on the page (only which one is in use is unknown),
// and an add that cannot be marked in use then changes nothing and says
// why; a record that lacks only its time keeps its place, and one that no
// page can use is kept beside the list, the page saying how many and where;
// a list file cut short is never saved over, and the page says why an add
// is refused.

import assert from 'node:assert/strict'
import { readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	clientEnvironment, IMPORT_TIMEOUT_MS, launchBrowser, ONE_NODE_CLASH, screenshot, startClient, startEndpoints, stop,
	STEP_TIMEOUT_MS, Workspace,
} from './support.mjs'

const TEST_TIMEOUT_MS = 240_000
const workspace = new Workspace()
let browser
let endpoints
let env
let dataDir
let client

const listFile = () => path.join(dataDir, 'subscriptions.json')
const storedList = async () => JSON.parse(await readFile(listFile(), 'utf8'))

// The client started again on what its data folder holds now, and the page
// loaded from it.
async function restartClient() {
	await stop(client?.child)
	client = await startClient(workspace, env)
	await browser.page.goto(client.url)
	await browser.page.getByRole('button', { name: 'Subscriptions', exact: true }).first().waitFor({ timeout: STEP_TIMEOUT_MS })
}

async function openSubscriptions(page) {
	await page.getByRole('button', { name: 'Subscriptions', exact: true }).first().click()
	await page.getByRole('button', { name: 'Add subscription' }).waitFor({ timeout: STEP_TIMEOUT_MS })
}

// Adds a subscription through the add dialog by its labels and waits until
// it is in the list; answers what the dialog said when it stayed open ('':
// it closed).
async function addByLabels(page, name, file, { listed = true } = {}) {
	await openSubscriptions(page)
	await page.getByRole('button', { name: 'Add subscription' }).click()
	const dialog = page.getByRole('dialog', { name: 'Add subscription' })
	await dialog.getByLabel('Name').fill(name)
	await dialog.getByLabel('Subscription URL').fill(`${endpoints.baseUrls.http}/sub/${file}`)
	await dialog.getByRole('button', { name: 'Import and use' }).click()
	const said = await Promise.race([
		dialog.waitFor({ state: 'detached', timeout: IMPORT_TIMEOUT_MS }).then(() => ''),
		dialog.getByRole('alert').waitFor({ timeout: IMPORT_TIMEOUT_MS }).then(() => dialog.getByRole('alert').textContent()),
	])
	if (listed) {
		await shownSubscription(page, name)
	}
	return said
}

async function shownSubscription(page, name) {
	await page.locator(`[data-subscription="${name}"]`).waitFor({ timeout: STEP_TIMEOUT_MS })
}

const shownNames = page => page.$$eval('[data-subscription]', cards => cards.map(card => card.getAttribute('data-subscription')))

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	for (const name of ['daily', 'work', 'travel']) {
		await writeFile(path.join(fixtures, `${name}.yaml`), ONE_NODE_CLASH.replaceAll('Tokyo 01', `${name} 01`))
	}
	endpoints = await startEndpoints(workspace, fixtures)
	;({ env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json'),
	}))
	browser = await launchBrowser(workspace)
	await restartClient()
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('a cut settings store keeps the subscription list, and an add it cannot put in use changes nothing and names the store', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page } = browser
	assert.equal(await addByLabels(page, 'Daily', 'daily.yaml'), '')
	assert.equal(await addByLabels(page, 'Work', 'work.yaml'), '')
	assert.deepEqual((await storedList()).map(record => record.name), ['Daily', 'Work'])

	await stop(client.child)
	await writeFile(path.join(dataDir, 'velmora-settings.json'), '{"activeSubscr')
	await restartClient()
	await page.getByText('The settings could not be read').first().waitFor({ timeout: STEP_TIMEOUT_MS })
	await openSubscriptions(page)
	await shownSubscription(page, 'Work')
	assert.deepEqual(await shownNames(page), ['Daily', 'Work'])
	await screenshot(page, 'stored-damage-settings-cut')

	// "Import and use" is one step, and marking the new one as in use needs
	// the settings store: the add changes nothing, and the dialog says why.
	assert.match(await addByLabels(page, 'Travel', 'travel.yaml', { listed: false }), /settings file is invalid/)
	const stored = await storedList()
	assert.deepEqual(stored.map(record => record.name), ['Daily', 'Work'])
	const copies = (await readdir(path.join(dataDir, 'subscription-sources'))).filter(name => name.endsWith('.source'))
	// Each record's profile and source are files of their own.
	assert.equal(copies.length, 4, 'every record keeps its two texts, and the refused one left none')
	assert.equal(await readFile(path.join(dataDir, 'velmora-settings.json'), 'utf8'), '{"activeSubscr')
	await page.keyboard.press('Escape')
})

test('a record without its time keeps its place, and one no page can use is kept beside the list', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page } = browser
	await stop(client.child)
	const [daily, work] = await storedList()
	const undated = { ...work }
	delete undated.updatedAt
	// The shape a LAN peer sends (content instead of raw), as an older
	// version stored it.
	const foreign = {
		name: 'Travel', url: `${endpoints.baseUrls.http}/sub/travel.yaml`, content: ONE_NODE_CLASH.replaceAll('Tokyo 01', 'travel 01'),
	}
	await writeFile(listFile(), JSON.stringify([daily, undated, foreign]))
	// The settings store mended: this start is about the list alone.
	await writeFile(path.join(dataDir, 'velmora-settings.json'), '{}')
	await restartClient()

	await page.getByText('Records that could not be used were kept aside (1)').first().waitFor({ timeout: STEP_TIMEOUT_MS })
	const keptFile = path.join(dataDir, 'subscriptions.dropped.json')
	await page.getByText(keptFile).first().waitFor({ timeout: STEP_TIMEOUT_MS })
	await openSubscriptions(page)
	await shownSubscription(page, 'Work')
	assert.deepEqual(await shownNames(page), ['Daily', 'Work'])
	await screenshot(page, 'stored-damage-set-aside')

	const stored = await storedList()
	assert.deepEqual(stored.map(record => record.id), [daily.id, work.id])
	assert.match(stored[1].updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
	const kept = JSON.parse(await readFile(keptFile, 'utf8'))
	assert.equal(kept.length, 1)
	assert.deepEqual(kept[0].record, foreign)
	assert.equal(kept[0].from, 'subscriptions.json')
})

test('a list file cut short is never saved over', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page } = browser
	await stop(client.child)
	const whole = await readFile(listFile(), 'utf8')
	const cut = whole.slice(0, Math.floor(whole.length / 2))
	await writeFile(listFile(), cut)
	const kept = await readFile(path.join(dataDir, 'subscriptions.dropped.json'), 'utf8')
	await restartClient()
	await page.getByText('Could not read subscriptions').first().waitFor({ timeout: STEP_TIMEOUT_MS })

	const said = await addByLabels(page, 'Travel', 'travel.yaml', { listed: false })
	assert.match(said, /could not be read, so nothing is saved over it/)
	await screenshot(page, 'stored-damage-list-cut')
	assert.equal(await readFile(listFile(), 'utf8'), cut)
	assert.equal(await readFile(path.join(dataDir, 'subscriptions.dropped.json'), 'utf8'), kept)
})
