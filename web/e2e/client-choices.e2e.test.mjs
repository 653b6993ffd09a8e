// The client owns what the user chose: the routing, the proxy mode (single
// node or chain), the node, the saved chains, the theme and the language
// are the same on every page, a browser profile that never saw the client
// included, a change made on one page shows on the other without a reload,
// and a restart of the headless client (whose pages then have another
// origin, so another local storage) keeps them. What a page of an earlier
// version kept in its own storage is taken over once.

import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription,
	chooseLanguage,
	clientEnvironment,
	freeLoopbackPort,
	IMPORT_TIMEOUT_MS,
	launchBrowser,
	screenshot,
	startClient,
	startEndpoints,
	stop,
	STEP_TIMEOUT_MS,
	USERS_PROXY,
	Workspace,
	writeProxyValues,
} from './support.mjs'

const FOLLOW_MS = 3_000
const CLASH = [
	'proxies:',
	'  - {name: "Japan 02", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}',
	'  - {name: "United States 03", type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: secret}',
	'proxy-groups:',
	'  - {name: Proxy, type: select, proxies: ["Japan 02", "United States 03"]}',
	'rules:',
	'  - MATCH,Proxy',
	'',
].join('\n')

const workspace = new Workspace()
let env
let dataDir
let client
let first
let second

// The page's button `option` in the control named `control` is pressed.
async function pressed(page, control, option, ms = FOLLOW_MS) {
	await page.getByRole('group', { name: control, exact: true }).getByRole('button', { name: option, exact: true, pressed: true })
		.waitFor({ timeout: ms })
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'daily.yaml'), CLASH)
	const endpoints = await startEndpoints(workspace, fixtures)
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	;({ env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	}))
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort: await freeLoopbackPort(), allowLan: false }))
	client = await startClient(workspace, env)
	first = await launchBrowser(workspace)
	// The first page is one an earlier version left its choices in: Global
	// routing and the dark theme, in the page's own storage only.
	await first.page.addInitScript(() => {
		if (location.protocol === 'http:' && localStorage.getItem('seeded') === null) {
			localStorage.setItem('seeded', '1')
			localStorage.setItem('velmora.connectionChoices', JSON.stringify({ routeMode: 'global', chinaGeosite: true, adBlock: false }))
			localStorage.setItem('velmora.ui', JSON.stringify({ theme: 'dark' }))
		}
	})
	await first.page.goto(client.url)
	await addSubscription(first.page, 'Daily', `${endpoints.baseUrls.https}/sub/daily.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await first.page.click('[data-page="home"]')
	second = await launchBrowser(workspace)
})

after(async () => {
	await first?.context.close()
	await second?.context.close()
	await workspace.close()
})

test('a fresh browser profile shows what another page chose, and each page\'s change reaches the other without a reload', { timeout: 240_000 }, async () => {
	const a = first.page
	await pressed(a, 'Routing', 'Global', STEP_TIMEOUT_MS)
	const b = second.page
	await b.goto(client.url)
	await b.waitForSelector('#connect-toggle', { timeout: STEP_TIMEOUT_MS })
	// Taken over from the first page's storage, shown on a page that never had it.
	await pressed(b, 'Routing', 'Global', STEP_TIMEOUT_MS)
	assert.equal(await b.evaluate(() => document.documentElement.dataset.theme), 'dark')

	// A chain saved and applied on the second page.
	await b.click('[data-page="nodes"]')
	await b.click('#chain-button')
	const dialog = b.locator('dialog[open]')
	for (const name of ['Japan 02', 'United States 03']) {
		await dialog.getByRole('combobox', { name: 'Add', exact: true }).click()
		await dialog.getByRole('listbox', { name: 'Add', exact: true }).getByRole('option', { name }).click()
	}
	await dialog.getByRole('textbox', { name: 'Chain name' }).fill('JP then US')
	await dialog.getByRole('button', { name: 'Save group' }).click()
	await dialog.getByRole('button', { name: 'Apply', exact: true }).click()
	await dialog.waitFor({ state: 'detached', timeout: STEP_TIMEOUT_MS })
	await pressed(a, 'Proxy mode', 'Chain')
	await a.getByRole('combobox', { name: 'Chain group' }).filter({ hasText: 'JP then US' }).waitFor({ timeout: FOLLOW_MS })

	// Rule pressed on the first page shows on the second, and back.
	await a.getByRole('group', { name: 'Routing', exact: true }).getByRole('button', { name: 'Rule', exact: true }).click()
	await b.click('[data-page="home"]')
	await pressed(b, 'Routing', 'Rule')
	await b.getByRole('group', { name: 'Routing', exact: true }).getByRole('button', { name: 'Global', exact: true }).click()
	await pressed(a, 'Routing', 'Global')
	await screenshot(b, 'client-choices-second-profile')
	assert.deepEqual([...first.errors, ...second.errors], [])
})

test('a restart of the headless client keeps the choices, the saved chain, the theme and the language', { timeout: 240_000 }, async () => {
	const a = first.page
	await chooseLanguage(a, 'de', dataDir, 'Übersicht')
	// The pages are closed while the client is down (an open one would
	// rightly report the bridge it lost).
	for (const page of [a, second.page]) {
		await page.goto('about:blank')
	}
	await stop(client.child)
	client = await startClient(workspace, env)
	// Both pages come back at the client's new address: another origin,
	// whose storage holds nothing of the earlier one.
	for (const page of [a, second.page]) {
		await page.goto(client.url)
		await page.waitForSelector('[data-page="home"] .nav__label:text-is("Übersicht")', { timeout: STEP_TIMEOUT_MS })
		await pressed(page, 'Routing', 'Global', STEP_TIMEOUT_MS)
		await pressed(page, 'Knoten', 'Kette', STEP_TIMEOUT_MS)
		await page.getByRole('combobox', { name: 'Kettengruppe' }).filter({ hasText: 'JP then US' }).waitFor({ timeout: STEP_TIMEOUT_MS })
		assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
	}
	await screenshot(a, 'client-choices-after-restart')
	assert.deepEqual([...first.errors, ...second.errors], [])
})
