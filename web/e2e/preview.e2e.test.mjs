// Preview mode: the built pages in a plain browser with no native side run
// on the preview bridge. The pages are built into a temporary folder and
// served from loopback.

import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { after, before, test } from 'node:test'

import { launchBrowser, STEP_TIMEOUT_MS, WEB_DIR, Workspace } from './support.mjs'

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }
const workspace = new Workspace()
let server
let browser

before(async () => {
	const dist = await workspace.dir('quenmoor-e2e-dist-')
	const build = spawnSync(path.join(WEB_DIR, 'node_modules/.bin/vite'), ['build', '--logLevel', 'error', '--outDir', dist, '--emptyOutDir'],
		{ cwd: WEB_DIR, encoding: 'utf8' })
	assert.equal(build.status, 0, build.stderr)
	server = createServer(async (request, response) => {
		const name = new URL(request.url, 'http://127.0.0.1').pathname
		const file = path.join(dist, name === '/' ? 'index.html' : path.normalize(name))
		try {
			const body = await readFile(file)
			response.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' })
			response.end(body)
		} catch {
			response.writeHead(404)
			response.end()
		}
	})
	await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
	browser = await launchBrowser(workspace)
	await browser.page.goto(`http://127.0.0.1:${server.address().port}/`)
})

after(async () => {
	await browser?.context.close()
	await new Promise(resolve => server ? server.close(resolve) : resolve())
	await workspace.close()
})

test('the pages run in a plain browser on the preview bridge', async () => {
	const { page, errors } = browser
	await page.waitForSelector('#connection-title', { timeout: STEP_TIMEOUT_MS })
	assert.equal((await page.textContent('#connection-title'))?.trim(), 'Not connected')
	assert.equal(await page.isDisabled('#connect-toggle'), true)
	assert.equal(await page.$('.title-bar__controls'), null, 'window controls only exist in the desktop app')
	await page.click('[data-page="sub"]')
	await page.click('#add-subscription-button')
	await page.fill('#add-subscription input[name="name"]', 'Preview')
	await page.fill('#add-subscription input[name="url"]', 'clash://elsewhere')
	await page.click('#add-subscription button[type="submit"]')
	await page.waitForFunction(() => document.querySelector('#add-subscription [role="alert"]')?.textContent?.includes('cannot be imported'))
	assert.deepEqual(errors, [])
})
