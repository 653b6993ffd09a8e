// A desktop whose proxy settings the client cannot write (XFCE), with no
// test variable for the proxy store: system mode is refused before anything
// starts, the overview says why and offers manual mode, and manual mode
// then connects. The overview never claims a system proxy.

import assert from 'node:assert/strict'
import { readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, clientEnvironment, CONNECT_TIMEOUT_MS, freeLoopbackPort, IMPORT_TIMEOUT_MS, launchBrowser, ONE_NODE_CLASH,
	screenshot, startClient, startEndpoints, STEP_TIMEOUT_MS, Workspace,
} from './support.mjs'

const workspace = new Workspace()
let browser
let dataDir
let configDir

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), ONE_NODE_CLASH)
	const endpoints = await startEndpoints(workspace, fixtures)
	configDir = await workspace.dir('quenmoor-e2e-config-')
	let env
	;({ env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		XDG_CURRENT_DESKTOP: 'XFCE',
		XDG_CONFIG_HOME: configDir,
	}))
	delete env.QUENMOOR_PROXY_SETTINGS_FILE
	const proxyPort = await freeLoopbackPort()
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
	await addSubscription(browser.page, 'Daily', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await browser.page.click('[data-page="home"]')
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('system mode on XFCE asks for manual mode and writes no proxy file', async () => {
	const { page } = browser
	await page.click('#connect-toggle')
	const offer = page.getByRole('button', { name: 'Use manual proxy mode' })
	await offer.waitFor({ timeout: CONNECT_TIMEOUT_MS })
	assert.match(await page.textContent('#manual-proxy-offer') ?? '', /Use manual proxy mode on this desktop\. .*GNOME and KDE Plasma/)
	assert.notEqual((await page.textContent('#connection-title'))?.trim(), 'Connected')
	assert.equal((await readdir(dataDir)).includes('internet-settings.json'), false)
	assert.equal((await readdir(dataDir)).includes('proxy-backup.json'), false)
	assert.deepEqual(await readdir(configDir), [])
	await screenshot(page, 'overview-manual-proxy-offer')

	// A reload reads the same from the native side.
	await page.reload()
	await page.getByRole('button', { name: 'Use manual proxy mode' }).waitFor({ timeout: STEP_TIMEOUT_MS })

	await page.getByRole('button', { name: 'Use manual proxy mode' }).click()
	await page.waitForSelector('#manual-proxy-offer', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
	await page.waitForSelector('#proxy-address', { timeout: STEP_TIMEOUT_MS })
	assert.equal((await readdir(dataDir)).includes('internet-settings.json'), false)
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() !== 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
})
