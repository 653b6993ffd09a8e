// Documents within the 2 MiB limit that are built to keep a YAML parser
// busy, imported by URL through the page with the real headless client and
// its stand-ins, by the labels a new user reads: 2 MiB of unclosed "[" and
// 2 MiB of stray "]" are refused at once with their own reason, and a Clash
// document padded with 2 MiB of repeated keys is imported. The page reads
// each in its worker (under the page's policy, which refuses nothing), and
// after each the page still answers: its dialog closes and the overview
// shows. How long the page's frames are meanwhile is bench/web_pages.mjs's.
//
// Rule providers far larger than a profile may be (a million names, 8 MiB
// of repeated keys) are refused by their size before anything reads them,
// and the refusal names the provider, its size and that it is no rule list
// a profile can carry. That the page never stops while it refuses them is
// the behaviour itself: the longest gap between two of its frames is
// checked against the bound a page that still answers keeps (500 ms).

import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	FRAME_BOUND_MS, IMPORT_TIMEOUT_MS, launchBrowser, longestFrame, ONE_NODE_CLASH, screenshot, startClientServing, STEP_TIMEOUT_MS, watchFrames, Workspace,
} from './support.mjs'

const LIMIT = 2 * 1024 * 1024
const fill = (unit, prefix = '') => prefix + unit.repeat(Math.floor((LIMIT - prefix.length - 64) / unit.length))
const DOCUMENTS = {
	'brackets.yaml': fill('['),
	'closers.yaml': fill(']', 'proxies: []\n'),
	'repeated-keys.yaml': fill('x-padding: v\n', ONE_NODE_CLASH),
}
const TOO_COMPLEX = 'The subscription nests too deeply or is mostly syntax errors, so it cannot be read'
const MiB = 1024 * 1024
// A million domain names of 12 characters and their line breaks (13 MB), and
// exactly 8 MiB of repeated keys; each the only rule provider of a Clash
// document, written once the endpoints' address is known.
const MILLION_NAMES = Array.from({ length: 1_000_000 }, (_, i) => `+.a${String(i).padStart(7, '0')}.c\n`).join('')
const REPEATED_KEYS = 'x-padding: v\n'.repeat(Math.floor(8 * MiB / 13)).padEnd(8 * MiB, '#')
const providerDocument = (name, url, format = '') => [
	ONE_NODE_CLASH.replace('rules:\n  - MATCH,Proxy\n', ''),
	'rule-providers:',
	`  ${name}: {type: http, behavior: domain, url: "${url}", interval: 86400${format}}`,
	'rules:',
	`  - RULE-SET,${name},DIRECT`,
	'  - MATCH,Proxy',
	'',
].join('\n')
const TEST_TIMEOUT_MS = 2 * IMPORT_TIMEOUT_MS

const workspace = new Workspace()
let browser
let baseUrl
// The YAML reader's workers the page started.
const readers = []

before(async () => {
	const { endpoints, url, fixtures } = await startClientServing(workspace, DOCUMENTS)
	baseUrl = endpoints.baseUrls.https
	const files = {
		'million-names.txt': MILLION_NAMES,
		'repeated-keys-provider.yaml': REPEATED_KEYS,
		'million-names.yaml': providerDocument('cn-names', `${baseUrl}/sub/million-names.txt`, ', format: text'),
		'repeated-keys-rules.yaml': providerDocument('padded', `${baseUrl}/sub/repeated-keys-provider.yaml`),
	}
	for (const [file, text] of Object.entries(files)) {
		await writeFile(path.join(fixtures, file), text)
	}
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
// the stand-in's URL of `file`; `beforeSubmit` runs just before.
async function submitImport(page, name, file, beforeSubmit = async () => {}) {
	await nav(page, 'Subscriptions').click()
	await page.getByRole('button', { name: 'Add subscription' }).click()
	const dialog = page.getByRole('dialog', { name: 'Add subscription' })
	await dialog.getByLabel('Name', { exact: true }).fill(name)
	await dialog.getByLabel('Subscription URL').fill(`${baseUrl}/sub/${file}`)
	await beforeSubmit()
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

test('rule providers larger than a profile are refused by their size, named, while the page keeps its frames', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const cases = [
		{ file: 'million-names.yaml', provider: 'cn-names', size: '12.4 MiB' },
		{ file: 'repeated-keys-rules.yaml', provider: 'padded', size: '8.0 MiB' },
	]
	for (const { file, provider, size } of cases) {
		const dialog = await submitImport(page, file, file, () => watchFrames(page))
		const alert = dialog.getByRole('alert')
		await alert.waitFor({ timeout: IMPORT_TIMEOUT_MS })
		const longest = await longestFrame(page)
		const text = (await alert.textContent()).trim()
		assert.match(text, new RegExp(`^The rule provider "${provider}" at .+ was not read: at ${size.replace('.', '\\.')} it is not a rule list `
			+ 'a profile can carry, as a whole profile holds at most 6 MiB\\. The previous profile was not replaced\\.$'), file)
		assert.ok(longest < FRAME_BOUND_MS, `${file}: the page stopped for ${longest.toFixed(0)} ms`)
		await screenshot(page, `import-hostile-${file}`)
		await dialog.getByRole('button', { name: 'Cancel' }).click()
		await dialog.waitFor({ state: 'hidden', timeout: STEP_TIMEOUT_MS })
		await pageAnswers(page)
	}
	await nav(page, 'Subscriptions').click()
	for (const { file } of cases) {
		assert.equal(await page.locator(`[data-subscription="${file}"]`).count(), 0, `${file} was not added`)
	}
	assert.deepEqual(await page.evaluate(() => window.__policyViolations), [])
	assert.deepEqual(errors, [])
})
