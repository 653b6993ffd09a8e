// The settings page against the real headless client and the stand-in core:
// a new proxy port with LAN access, saved in the form, is what the core's
// profile listens on at the next connect; the theme and the language change
// the page at once; launch at login writes and removes the XDG autostart
// entry (under a temporary XDG_CONFIG_HOME); every category is
// photographed light and dark.

import assert from 'node:assert/strict'
import { readFile, unlink, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription,
	confirmDialog as confirm,
	clientEnvironment,
	freeLoopbackPort,
	launchBrowser,
	screenshot,
	startClient,
	startEndpoints,
	STEP_TIMEOUT_MS,
	USERS_PROXY,
	waitForValue,
	Workspace,
	writeProxyValues,
	ONE_NODE_CLASH,
	pathExists,
} from './support.mjs'

const CONNECT_TIMEOUT_MS = 60_000
const IMPORT_TIMEOUT_MS = 90_000
const CATEGORIES = ['General', 'Network', 'Shortcuts', 'Updates', 'About']
const DAMAGED_SHORTCUTS = '{"enabled":"yes","showWindow":"Alt+F9","toggleConnection":"","toggleRoute":""}'
const workspace = new Workspace()
let browser
let dataDir
let configHome

async function openCategory(page, label) {
	await page.click(`.settings-page__categories button:has-text("${label}")`)
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), ONE_NODE_CLASH)
	const endpoints = await startEndpoints(workspace, fixtures)
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	configHome = await workspace.dir('quenmoor-e2e-config-')
	const environment = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
		XDG_CONFIG_HOME: configHome,
	})
	dataDir = environment.dataDir
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort: await freeLoopbackPort(), allowLan: false }))
	// Shortcuts a hand edit broke: a switch written as a word.
	await writeFile(path.join(dataDir, 'shortcuts.json'), DAMAGED_SHORTCUTS)
	const { url } = await startClient(workspace, environment.env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
	await addSubscription(browser.page, 'Daily', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('a new port with LAN access saved in the form is the port of the next connect', { timeout: 180_000 }, async () => {
	const { page } = browser
	await page.click('[data-page="settings"]')
	await openCategory(page, 'Network')
	const port = await freeLoopbackPort()
	const field = page.getByRole('textbox', { name: 'Proxy port', exact: true })
	await field.fill(String(port))
	await page.getByRole('switch', { name: 'Allow LAN connections' }).check()
	await page.click('button:has-text("Save network settings")')
	await confirm(page)
	await waitForValue(async () => JSON.parse(await readFile(path.join(dataDir, 'network-settings.json'), 'utf8')),
		saved => saved.proxyPort === port && saved.allowLan === true, 'the saved network settings')

	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
	const config = JSON.parse(await readFile(path.join(dataDir, 'config.json'), 'utf8'))
	const inbound = config.inbounds.find(item => item.tag === 'mixed-in')
	assert.equal(inbound.listen_port, port)
	assert.equal(inbound.listen, '0.0.0.0')
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() !== 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
})

test('the theme and the language change the page at once', { timeout: 60_000 }, async () => {
	const { page } = browser
	await page.click('[data-page="settings"]')
	await openCategory(page, 'General')
	await page.click('.settings-panel button:has-text("Dark")')
	await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
	await page.click('.settings-panel button:has-text("Light")')
	await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')

	await page.getByRole('combobox', { name: 'Interface language' }).click()
	await page.getByRole('option', { name: '中文' }).click()
	await page.waitForFunction(() => document.querySelector('.settings-page__categories')?.textContent?.includes('常规'))
	await page.getByRole('combobox', { name: '界面语言' }).click()
	await page.getByRole('option', { name: 'English' }).click()
	await page.waitForFunction(() => document.querySelector('.settings-page__categories')?.textContent?.includes('General'))
})

// The shortcuts file could not be used: the page names the copy it was
// kept in, the file itself is left as it was, and the copy holds its record.
test('shortcuts a hand edit broke are kept in a copy the shortcuts settings name', { timeout: 60_000 }, async () => {
	const { page } = browser
	await page.click('[data-page="settings"]')
	await openCategory(page, 'Shortcuts')
	const copy = path.join(dataDir, 'shortcuts.dropped.json')
	await page.locator('.settings-panel').getByText(`The saved shortcuts could not be used and were kept in ${copy}. The defaults apply until you save.`)
		.waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.equal(await readFile(path.join(dataDir, 'shortcuts.json'), 'utf8'), DAMAGED_SHORTCUTS)
	const kept = JSON.parse(await readFile(copy, 'utf8'))
	assert.deepEqual(kept.map(entry => entry.record), [JSON.parse(DAMAGED_SHORTCUTS)])
	await screenshot(page, 'settings-shortcuts-set-aside')
})

// A shortcuts file too large for the kept copy, beside ten kept files that
// take every name it could be kept under: the page says it could not be
// kept and names it, and a save is refused and leaves it. Once a name is
// free again the save keeps the file whole first and says where.
test('a shortcuts file that cannot be kept is never written over, and a save keeps it once it can', { timeout: 90_000 }, async () => {
	const environment = await clientEnvironment(workspace)
	const file = path.join(environment.dataDir, 'shortcuts.json')
	const text = `{"enabled":${' '.repeat(2 * 1024 * 1024)}true`
	await writeFile(file, text)
	const kept = number => path.join(environment.dataDir, number === 1 ? 'shortcuts.json.kept' : `shortcuts.json.kept-${number}`)
	for (let number = 1; number <= 10; number++) {
		await writeFile(kept(number), 'another file')
	}
	const { url } = await startClient(workspace, environment.env)
	const page = await browser.context.newPage()
	try {
		await page.goto(url)
		await page.click('[data-page="settings"]')
		await openCategory(page, 'Shortcuts')
		const alert = page.locator('.settings-panel [role="alert"]')
		const notKept = `The saved shortcuts in ${file} could not be used, and no copy of them could be kept.`
		await alert.getByText(notKept).waitFor({ timeout: STEP_TIMEOUT_MS })
		await page.getByRole('button', { name: 'Clear shortcut Show or hide the window' }).click()
		const save = page.getByRole('button', { name: 'Save shortcuts' })
		await save.click()
		await alert.getByText(notKept).waitFor({ timeout: STEP_TIMEOUT_MS })
		await waitForValue(() => save.isEnabled(), enabled => enabled, 'the save button free again')
		assert.equal(await readFile(file, 'utf8') === text, true, 'the refused save left the file')

		await unlink(kept(4))
		await save.click()
		await alert.getByText(`The earlier shortcuts file could not be used; it was kept in ${kept(4)} before saving.`)
			.waitFor({ timeout: STEP_TIMEOUT_MS })
		assert.equal(await readFile(kept(4), 'utf8') === text, true, 'the kept file holds the text')
		assert.equal(JSON.parse(await readFile(file, 'utf8')).showWindow, '')
		await screenshot(page, 'settings-shortcuts-kept-before-save')
	} finally {
		await page.close()
	}
})

test('launch at login writes the autostart entry and removes it again', { timeout: 60_000 }, async () => {
	const { page } = browser
	const entry = path.join(configHome, 'autostart', 'dev.velmora.client.desktop')
	await page.click('[data-page="settings"]')
	await openCategory(page, 'General')
	const toggle = page.getByRole('switch', { name: 'Launch at login' })
	await waitForValue(() => toggle.isEnabled(), enabled => enabled, 'the autostart switch')
	await toggle.click()
	await confirm(page)
	await waitForValue(() => pathExists(entry), found => found, 'the autostart entry')
	assert.match(await readFile(entry, 'utf8'), /^Exec=.*quenmoor --minimized$/m)
	await waitForValue(() => toggle.isChecked(), checked => checked, 'the switch on')
	// Declining the confirmation, by its button or by Escape, leaves the
	// switch on, as the entry stays.
	for (const decline of [() => page.click('dialog[open] button:has-text("Cancel")'), () => page.keyboard.press('Escape')]) {
		await toggle.click()
		await page.waitForSelector('dialog[open] [data-confirm]')
		await decline()
		await page.waitForSelector('dialog[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
		await waitForValue(() => toggle.isEnabled(), enabled => enabled, 'the autostart switch free again')
		assert.equal(await toggle.isChecked(), true)
		assert.equal(await pathExists(entry), true)
	}
	await toggle.click()
	await confirm(page)
	await waitForValue(() => pathExists(entry), found => !found, 'the autostart entry removed')
	await waitForValue(() => toggle.isChecked(), checked => !checked, 'the switch off')
})

test('the update check interval is kept across a reload, and a value out of range is refused with a message', { timeout: 60_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="settings"]')
	await openCategory(page, 'Updates')
	const field = page.getByRole('spinbutton', { name: 'Check interval' })
	await waitForValue(() => field.isEnabled(), enabled => enabled, 'the interval field')
	await field.fill('12')
	await field.press('Tab')
	await page.waitForSelector('.settings-panel [role="status"]:has-text("Update settings saved")')
	for (const typed of ['0', '-5', '100000']) {
		await field.fill(typed)
		await field.press('Tab')
		await page.waitForSelector('.settings-panel [role="alert"]:has-text("from 1 to 168")')
		assert.equal(await field.inputValue(), '12', typed)
	}
	await page.reload()
	await page.click('[data-page="settings"]')
	await openCategory(page, 'Updates')
	await waitForValue(() => field.inputValue(), value => value === '12', 'the saved interval after a reload')
	assert.deepEqual(errors, [])
})

test('every category light and dark, at both window sizes, without overflow', { timeout: 90_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="settings"]')
	// The theme follows the system, so that the emulated scheme shows.
	await openCategory(page, 'General')
	await page.click('.settings-panel button:has-text("System")')
	for (const size of [{ width: 980, height: 760 }, { width: 1280, height: 800 }]) {
		await page.setViewportSize(size)
		for (const label of CATEGORIES) {
			await openCategory(page, label)
			for (const scheme of ['light', 'dark']) {
				await page.click(`.settings-page__categories button:has-text("${label}")`)
				await page.emulateMedia({ colorScheme: scheme })
				await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
				const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)
				assert.equal(overflow, false, `${label} is wider than the window`)
				await screenshot(page, `settings-${label.toLowerCase()}-${scheme}-${size.width}`)
			}
		}
	}
	await page.setViewportSize({ width: 980, height: 760 })
	assert.deepEqual(errors, [])
})
