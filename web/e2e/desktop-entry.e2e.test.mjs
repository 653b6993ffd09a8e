// Links opened on the desktop: the entry that the run command installs
// makes xdg-open hand a clash:// link to the client, and the running client
// shows the import dialog. Everything lives in temporary XDG folders, never
// in the user's own.

import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'

import { CLIENT, clientEnvironment, launchBrowser, startClient, STEP_TIMEOUT_MS, WEB_DIR, Workspace } from './support.mjs'

const run = promisify(execFile)
const INSTALL = path.resolve(WEB_DIR, '../scripts/install_desktop_entry.sh')
const workspace = new Workspace()
let env
let browser

before(async () => {
	;({ env } = await clientEnvironment(workspace))
	const xdg = await workspace.dir('quenmoor-e2e-xdg-')
	env.XDG_DATA_HOME = path.join(xdg, 'data')
	env.XDG_CONFIG_HOME = path.join(xdg, 'config')
	env.XDG_DATA_DIRS = path.join(xdg, 'none')
	delete env.BROWSER
	delete env.XDG_CURRENT_DESKTOP
	delete env.DESKTOP_SESSION
	await run(INSTALL, [CLIENT], { env })
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('the installed entry claims the link schemes for the client', async () => {
	const entry = await readFile(path.join(env.XDG_DATA_HOME, 'applications', 'quenmoor.desktop'), 'utf8')
	assert.match(entry, /^MimeType=x-scheme-handler\/quenmoor;x-scheme-handler\/clash;x-scheme-handler\/clashmeta;$/m)
	assert.ok(entry.includes(`Exec=${CLIENT} %u`), entry)
	for (const scheme of ['quenmoor', 'clash', 'clashmeta']) {
		const { stdout } = await run('xdg-mime', ['query', 'default', `x-scheme-handler/${scheme}`], { env })
		assert.equal(stdout.trim(), 'quenmoor.desktop')
	}
})

test('xdg-open hands a clash link to the running client, which offers the import', { timeout: 60_000 }, async () => {
	const { page, errors } = browser
	const link = 'clash://install-config?url=https%3A%2F%2Fsub.example%2Fdesk&name=From%20the%20desktop'
	// xdg-open consults the desktop entries only when it believes a display
	// is there; the client it starts hands the link over before it needs one.
	const opened = run('xdg-open', [link], { env: { ...env, DISPLAY: ':987' }, timeout: STEP_TIMEOUT_MS * 2 })
	await page.waitForSelector('#import-subscription[open]', { timeout: STEP_TIMEOUT_MS * 2 })
	await opened
	const text = await page.textContent('#import-subscription')
	assert.match(text, /From the desktop/)
	assert.match(text, /sub\.example/)
	assert.deepEqual(errors, [])
})
