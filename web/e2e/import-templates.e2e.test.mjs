// Documents as template publishers and collectors ship them, imported by
// URL through the page with the real headless client and its stand-ins: a
// template profile whose provider's address is a placeholder, to be
// fetched through the document's own direct proxy, imports its own nodes
// and names the provider it left out, in English and in German, its region
// group reading an inline case flag; a link list one of whose links ends
// in a colon imports whole.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, answeringPort, chooseLanguage, clientEnvironment, IMPORT_TIMEOUT_MS, launchBrowser, screenshot,
	startClient, startEndpoints, STEP_TIMEOUT_MS, Workspace,
	storedSubscriptions,
} from './support.mjs'

const FIXTURES = path.join(import.meta.dirname, 'fixtures', 'real-world')
const workspace = new Workspace()
const nodeServers = []
let browser
let endpoints
let dataDir

const table = async locale => JSON.parse(await readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8'))

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	const ports = [await answeringPort(nodeServers), await answeringPort(nodeServers), await answeringPort(nodeServers)]
	for (const file of ['template-placeholder-provider.yaml', 'links-colon.txt']) {
		const template = await readFile(path.join(FIXTURES, file), 'utf8')
		await writeFile(path.join(fixtures, file), template.replace(/__PORT_(\d+)__/g, (_, n) => String(ports[Number(n) - 1])))
	}
	endpoints = await startEndpoints(workspace, fixtures)
	;({ env: workspace.env, dataDir } = await clientEnvironment(workspace, { QUENMOOR_ENDPOINTS: endpoints.endpointsFile }))
	const { url } = await startClient(workspace, workspace.env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
})

after(async () => {
	await browser?.context.close()
	await Promise.all(nodeServers.map(server => new Promise(resolve => server.close(resolve))))
	await workspace.close()
})

const storedOutbounds = async name => {
	const record = (await storedSubscriptions(dataDir)).find(item => item.name === name)
	return Object.fromEntries(JSON.parse(record.raw).outbounds.map(outbound => [outbound.tag, outbound]))
}

test('a template whose provider address is a placeholder imports its own nodes and names the provider, in German too', { timeout: 180_000 }, async () => {
	const { page, errors } = browser
	await chooseLanguage(page, 'de', dataDir, (await table('de'))['nav.overview'])
	await addSubscription(page, 'Vorlage', `${endpoints.baseUrls.https}/sub/template-placeholder-provider.yaml`, IMPORT_TIMEOUT_MS, workspace)
	const german = (await table('de'))['subscriptions.providerReasonAddress'].replace('{url}', '机场订阅链接')
	const notice = await page.waitForSelector(`.notice:has-text("Airport1 (${german})")`, { timeout: STEP_TIMEOUT_MS })
	const told = await notice.innerText()
	assert.ok(!told.includes('left out'), told)
	// The template's own direct proxy is the direct connection, not a node left out.
	assert.ok(!told.includes('direct (1)'), told)
	await screenshot(page, 'import-templates-placeholder-de')
	const byTag = await storedOutbounds('Vorlage')
	assert.deepEqual(byTag['🇭🇰 香港节点'].outbounds, ['HK Premium', 'hong kong 3', '香港 01'])
	assert.equal(byTag['✈️ 机场'], undefined)
	await chooseLanguage(page, 'en', dataDir, (await table('en'))['nav.overview'])
	assert.deepEqual(errors, [])
})

test('a link list whose links end in or hold a colon imports every link', { timeout: 180_000 }, async () => {
	const { page, errors } = browser
	await addSubscription(page, 'Colons', `${endpoints.baseUrls.https}/sub/links-colon.txt`, IMPORT_TIMEOUT_MS, workspace)
	const byTag = await storedOutbounds('Colons')
	for (const name of ['TG grpc', 'Join: @channel', 'Telegram:']) {
		assert.ok(byTag[name], `${name} among ${Object.keys(byTag).join(', ')}`)
	}
	assert.deepEqual(errors, [])
})
