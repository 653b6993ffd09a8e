// Documents within the 2 MiB limit that are built to keep a YAML parser
// busy, imported by URL through the page with the real headless client and
// its stand-ins, by the labels a new user reads: 2 MiB of unclosed "[" and
// 2 MiB of stray "]" are refused at once with their own reason, and a Clash
// document padded with 2 MiB of repeated keys is imported. The page reads
// each in its worker (under the page's policy, which refuses nothing), and
// after each the page still answers: its dialog closes and the overview
// shows. How long the page's frames are meanwhile is bench/web_pages.mjs's.

import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'

import {
	IMPORT_TIMEOUT_MS, launchBrowser, ONE_NODE_CLASH, screenshot, startClientServing, STEP_TIMEOUT_MS, Workspace,
} from './support.mjs'

const LIMIT = 2 * 1024 * 1024
const fill = (unit, prefix = '') => prefix + unit.repeat(Math.floor((LIMIT - prefix.length - 64) / unit.length))
const DOCUMENTS = {
	'brackets.yaml': fill('['),
	'closers.yaml': fill(']', 'proxies: []\n'),
	'repeated-keys.yaml': fill('x-padding: v\n', ONE_NODE_CLASH),
}
const TOO_COMPLEX = 'The subscription nests too deeply or is mostly syntax errors, so it cannot be read'
const TEST_TIMEOUT_MS = 2 * IMPORT_TIMEOUT_MS

const workspace = new Workspace()
let browser
let baseUrl
// The YAML reader's workers the page started.
const readers = []

before(async () => {
	const { endpoints, url } = await startClientServing(workspace, DOCUMENTS)
	baseUrl = endpoints.baseUrls.https
	browser = await launchBrowser(workspace)
	const { page } = browser
	page.on('worker', worker => {
		if (worker.url().includes('/assets/yamlReader.worker')) {
			readers.push(worker.url())
		}
	})
	await page.addInitScript(() => {
		window.__policyViolations = []
		document.addEventListener('securitypolicyviolation', event => {
			window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`)
		})
	})
	await page.goto(url)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

const nav = (page, label) => page.locator('nav').getByRole('button', { name: label, exact: true })

// Opens the add dialog from the subscriptions page and submits `name` and
// the stand-in's URL of `file`.
async function submitImport(page, name, file) {
	await nav(page, 'Subscriptions').click()
	await page.getByRole('button', { name: 'Add subscription' }).click()
	const dialog = page.getByRole('dialog', { name: 'Add subscription' })
	await dialog.getByLabel('Name', { exact: true }).fill(name)
	await dialog.getByLabel('Subscription URL').fill(`${baseUrl}/sub/${file}`)
	await dialog.getByRole('button', { name: 'Import and use' }).click()
	return dialog
}

// The page answers: the overview shows its title when asked for.
async function pageAnswers(page) {
	await nav(page, 'Overview').click()
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim(), null, { timeout: STEP_TIMEOUT_MS })
}

test('documents built to keep the parser busy are refused with their reason, and the page still answers', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	for (const file of ['brackets.yaml', 'closers.yaml']) {
		const dialog = await submitImport(page, file, file)
		const alert = dialog.getByRole('alert')
		await alert.waitFor({ timeout: IMPORT_TIMEOUT_MS })
		assert.equal((await alert.textContent()).trim(), TOO_COMPLEX, file)
		await screenshot(page, `import-hostile-${file}`)
		assert.ok(readers.length > 0, `${file} was read by the page's worker`)
		await dialog.getByRole('button', { name: 'Cancel' }).click()
		await dialog.waitFor({ state: 'hidden', timeout: STEP_TIMEOUT_MS })
		await pageAnswers(page)
	}
	assert.equal(await page.locator('[data-subscription]').count(), 0)
	assert.deepEqual(await page.evaluate(() => window.__policyViolations), [])
	assert.deepEqual(errors, [])
})

test('a document padded with 2 MiB of repeated keys is imported through the worker', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await submitImport(page, 'Padded', 'repeated-keys.yaml')
	await page.getByRole('dialog', { name: 'Add subscription' }).waitFor({ state: 'hidden', timeout: IMPORT_TIMEOUT_MS })
	await nav(page, 'Subscriptions').click()
	await page.locator('[data-subscription="Padded"]').waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.ok(readers.length > 0, 'the page read YAML in its worker')
	await nav(page, 'Nodes').click()
	await page.locator('.node-card[data-node="Tokyo 01"]').waitFor({ timeout: STEP_TIMEOUT_MS })
	await pageAnswers(page)
	assert.deepEqual(await page.evaluate(() => window.__policyViolations), [])
	assert.deepEqual(errors, [])
})
