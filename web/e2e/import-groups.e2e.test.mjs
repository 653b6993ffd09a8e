// Subscriptions as public converters write them, with the real headless
// client and its stand-ins: a Clash document whose url-test, fallback and
// load-balance groups span twelve nodes imports by URL, every node is
// listed, the core's check passes and a connect sends requests out through
// the groups (the nodes' servers are loopback ports, some answering and some
// not, so the groups have something to choose by). A document the core
// refuses keeps the dialog open with the core's own reason, and the Logs
// page keeps it too. A document in the shape of the core project's example,
// with a relay chain and a group bound to another interface, imports
// without them and says so. The layout converters write most often, one
// select over region url-test groups drawing on a provider, is stored and
// in use at once, a region that matched no node left out with its rules
// going direct, as is one whose provider's nodes the core cannot run, a
// provider's repeated name renamed; a profile whose provider is a local
// file is refused, saying so.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer as createHttpServer } from 'node:http'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, answeringPort, chooseLanguage, CONNECT_TIMEOUT_MS, clientEnvironment, freeLoopbackPort, IMPORT_TIMEOUT_MS, launchBrowser, requestThroughProxy, screenshot,
	startClient, startEndpoints, STEP_TIMEOUT_MS, USERS_PROXY, waitForValue, Workspace, writeProxyValues,
	storedSubscriptions,
} from './support.mjs'

const FIXTURES = path.join(import.meta.dirname, 'fixtures', 'real-world')
const NODE_COUNT = 12
// Names the stand-in core dials at the loopback target (its host map), so
// that rules on names can send requests to the groups.
const BALANCED_HOSTS = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map(letter => `${letter}.balance.example`)
const workspace = new Workspace()
const nodeServers = []
let browser
let endpoints
let dataDir
let proxyPort
let target
let nodeNames
let fixtures

// The converter-style document with its ports filled in: the first node's
// port answers nothing, every other node's does.
async function groupsDocument() {
	const template = await readFile(path.join(FIXTURES, 'converter-groups.yaml'), 'utf8')
	const ports = [await freeLoopbackPort()]
	for (let n = 2; n <= NODE_COUNT; n++) {
		ports.push(await answeringPort(nodeServers))
	}
	return template.replace(/__PORT_(\d+)__/g, (_, n) => String(ports[Number(n) - 1]))
}

async function waitForTitle(page, text, timeout = STEP_TIMEOUT_MS) {
	await page.waitForFunction(
		expected => document.querySelector('#connection-title')?.textContent?.trim() === expected,
		text,
		{ timeout },
	)
}

// The logs page's rows whose line holds `text`, after a search for `search`.
async function logRows(page, search, text) {
	await page.fill('#log-search', search)
	return page.$$eval('.log-row[title]', (rows, wanted) => rows.map(row => row.getAttribute('title'))
		.filter(title => title.includes(wanted)), text)
}

before(async () => {
	fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	const document = await groupsDocument()
	nodeNames = [...document.matchAll(/^ {2}- \{name: ([^,]+),/gm)].map(match => match[1])
	await writeFile(path.join(fixtures, 'groups.yaml'), document)
	await writeFile(path.join(fixtures, 'clash-relay.yaml'), await readFile(path.join(FIXTURES, 'clash-relay.yaml')))
	// A sing-box document whose node carries a flow value the core no
	// longer has; the import itself has nothing against it.
	// The old flow is on an outbound dialled through a relay, not on a node
	// an import could leave out: the core's refusal stands.
	await writeFile(path.join(fixtures, 'old-flow.json'), JSON.stringify({
		outbounds: [{
			type: 'vless', tag: 'Old flow', detour: 'Relay', uuid: 'bf000d23-0752-40b4-affe-68f7707a9661', flow: 'xtls-rprx-direct',
		}, {
			type: 'trojan', tag: 'Relay', server: '127.0.0.1', server_port: 443, password: 'relay-secret',
		}],
	}))
	endpoints = await startEndpoints(workspace, fixtures)

	target = createHttpServer((request, response) => response.end('reached'))
	await new Promise(resolve => target.listen(0, '127.0.0.1', resolve))

	const hosts = Object.fromEntries(['urltest.example', ...BALANCED_HOSTS].map(host => [host, `127.0.0.1:${target.address().port}`]))
	const behaviour = path.join(fixtures, 'core-behaviour.json')
	await writeFile(behaviour, JSON.stringify({ run: { hosts } }))

	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	proxyPort = await freeLoopbackPort()
	;({ env: workspace.env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	}))
	workspace.env.QUENMOOR_CORE_BEHAVIOUR = behaviour
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const { url } = await startClient(workspace, workspace.env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
})

after(async () => {
	await browser?.context.close()
	await new Promise(resolve => target ? target.close(resolve) : resolve())
	await Promise.all(nodeServers.map(server => new Promise(resolve => server.close(resolve))))
	await workspace.close()
})

test('a converter-style document with url-test, fallback and load-balance groups imports by URL', { timeout: 180_000 }, async () => {
	const { page } = browser
	assert.equal(nodeNames.length, NODE_COUNT)
	await addSubscription(page, 'Groups', `${endpoints.baseUrls.https}/sub/groups.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await page.waitForFunction(() => document.body.innerText.includes('Using Groups'), null, { timeout: STEP_TIMEOUT_MS })

	await page.click('[data-page="nodes"]')
	await page.waitForSelector('[data-node]')
	assert.deepEqual(await page.$$eval('[data-node]', rows => rows.map(row => row.getAttribute('data-node'))), nodeNames)

	// The groups reach the stored profile as the core's Clash-style groups,
	// each over every node.
	const [record] = (await storedSubscriptions(dataDir))
	const outbounds = JSON.parse(record.raw).outbounds
	const byTag = Object.fromEntries(outbounds.map(outbound => [outbound.tag, outbound]))
	for (const [tag, type] of [['♻️ 自动选择', 'clash-url-test'], ['🔯 故障转移', 'clash-fallback'], ['⚖️ 负载均衡', 'clash-load-balance']]) {
		assert.equal(byTag[tag]?.type, type, tag)
		assert.deepEqual(byTag[tag].outbounds, nodeNames, tag)
	}
	assert.equal(byTag['♻️ 自动选择'].tolerance, 50)
	assert.equal(byTag['⚖️ 负载均衡'].strategy, 'consistent-hashing')
	await screenshot(page, 'import-groups-nodes')
})

test('a connect sends requests out through the groups', { timeout: 180_000 }, async () => {
	const { page } = browser
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected', CONNECT_TIMEOUT_MS)

	// "localhost" goes to the fallback group: once its test has found the
	// first node silent, the second one carries the requests.
	const port = target.address().port
	await page.click('[data-page="logs"]')
	const fallbackLine = `localhost:${port} via ${nodeNames[1]}`
	await waitForValue(async () => {
		const answer = await requestThroughProxy(proxyPort, `http://localhost:${port}/fallback`)
		assert.match(answer, /reached$/)
		return logRows(page, fallbackLine, fallbackLine)
	}, rows => rows.length > 0, 'a request through the fallback group on its second node', 30_000)

	// The url-test group never picks the silent node once it has tested it.
	await requestThroughProxy(proxyPort, 'http://urltest.example/')
	const [urlTest] = await waitForValue(() => logRows(page, 'urltest.example:80 via', 'urltest.example:80 via'),
		found => found.length > 0, 'the request through the url-test group on the logs page')
	assert.ok(nodeNames.slice(1).some(name => urlTest.endsWith(`via ${name}`)), urlTest)

	// The load-balance group spreads the hosts over its answering nodes.
	for (const host of BALANCED_HOSTS) {
		assert.match(await requestThroughProxy(proxyPort, `http://${host}/`), /reached$/)
	}
	const balanced = await waitForValue(() => logRows(page, '.balance.example:80 via', '.balance.example:80 via'),
		found => found.length === BALANCED_HOSTS.length, 'the requests through the load-balance group on the logs page')
	const leaves = new Set(balanced.map(row => row.slice(row.indexOf(' via ') + 5)))
	assert.ok(leaves.size >= 2, [...leaves].join(', '))
	assert.ok(!leaves.has(nodeNames[0]), [...leaves].join(', '))

	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected', CONNECT_TIMEOUT_MS)
})

test('a document the core refuses shows the core\'s reason and the logs page keeps it', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await page.click('[data-page="home"]')
	if (await page.textContent('#connection-title') !== 'Not connected') {
		await page.click('#connect-toggle')
		await waitForTitle(page, 'Not connected', CONNECT_TIMEOUT_MS)
	}
	await page.click('[data-page="sub"]')
	await page.click('#add-subscription-button')
	await page.fill('#add-subscription input[name="name"]', 'Old flow')
	await page.fill('#add-subscription input[name="url"]', `${endpoints.baseUrls.https}/sub/old-flow.json`)
	await page.click('#add-subscription button[type="submit"]')
	const alert = await page.waitForSelector('#add-subscription [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
	const shown = await alert.innerText()
	assert.equal(shown, 'sing-box refused this configuration:\noutbounds[0].flow: unknown value "xtls-rprx-direct"')
	// The frame and the reason are two lines, and neither runs past the dialog.
	const fits = await page.$eval('#add-subscription [role="alert"]', element =>
		element.scrollWidth <= element.clientWidth && element.getBoundingClientRect().right <= window.innerWidth)
	assert.ok(fits)
	await screenshot(page, 'import-refused-by-core')
	await page.click('#add-subscription button:has-text("Cancel")')

	await page.click('[data-page="logs"]')
	const rows = await waitForValue(() => logRows(page, 'xtls-rprx-direct', 'sing-box refused this configuration'),
		found => found.length > 0, 'the refusal on the logs page')
	assert.equal(rows.length, 1)
	assert.match(rows[0], /outbounds\[0\]\.flow: unknown value "xtls-rprx-direct"/)
	const stored = (await storedSubscriptions(dataDir))
	assert.deepEqual(stored.map(record => record.name), ['Groups'])
	assert.deepEqual(errors, [])
})

test('the core\'s reason reads in Chinese too and fits the wider window in both themes', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await page.setViewportSize({ width: 1280, height: 800 })
	await page.click('[data-page="settings"]')
	await page.click('.settings-page__categories button:has-text("General")')
	await page.getByRole('combobox', { name: 'Interface language' }).click()
	await page.getByRole('option', { name: '中文' }).click()
	await page.waitForFunction(() => document.querySelector('.settings-page__categories')?.textContent?.includes('常规'))

	await page.click('[data-page="sub"]')
	await page.click('#add-subscription-button')
	await page.fill('#add-subscription input[name="name"]', 'Old flow')
	await page.fill('#add-subscription input[name="url"]', `${endpoints.baseUrls.https}/sub/old-flow.json`)
	await page.click('#add-subscription button[type="submit"]')
	const alert = await page.waitForSelector('#add-subscription [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
	assert.equal(await alert.innerText(), 'sing-box 拒绝了此配置：\noutbounds[0].flow: unknown value "xtls-rprx-direct"')
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		const fits = await page.$eval('#add-subscription [role="alert"]', element =>
			element.scrollWidth <= element.clientWidth && element.getBoundingClientRect().right <= window.innerWidth)
		assert.ok(fits, scheme)
		await screenshot(page, `import-refused-by-core-zh-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })
	assert.deepEqual(errors, [])
})

test('the core project\'s example imports without its relay and interface groups and says so, in Chinese too', { timeout: 180_000 }, async () => {
	const { page, errors } = browser
	const table = async locale => JSON.parse(await readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8'))
	// The test before leaves its dialog open.
	if (await page.$('#add-subscription[open]')) {
		await page.click('#add-subscription .add-form__buttons > :first-child')
		await page.waitForSelector('#add-subscription[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	}
	await chooseLanguage(page, 'zh-CN', dataDir, (await table('zh-CN'))['nav.overview'])
	await addSubscription(page, 'Example', `${endpoints.baseUrls.https}/sub/clash-relay.yaml`, IMPORT_TIMEOUT_MS, workspace)
	const expected = (await table('zh-CN'))['subscriptions.skippedGroups'].replace('{count}', '2')
		.replace('{groups}', 'relay（类型 relay）; en1（选项 interface-name）')
	const notice = await page.waitForSelector(`.notice:has-text("${expected}")`, { timeout: STEP_TIMEOUT_MS })
	const fits = await notice.evaluate(element => element.getBoundingClientRect().right <= window.innerWidth
		&& document.documentElement.scrollWidth <= window.innerWidth)
	assert.ok(fits, 'the notice fits the window')
	await screenshot(page, 'import-groups-left-out-zh')

	await chooseLanguage(page, 'en', dataDir, (await table('en'))['nav.overview'])
	await page.setViewportSize({ width: 980, height: 760 })
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('[data-node="ss1"]', { timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(await page.$$eval('[data-node]', rows => rows.map(row => row.getAttribute('data-node'))), ['ss1', 'ss2', 'vmess', 'http'])
	const record = (await storedSubscriptions(dataDir)).find(item => item.name === 'Example')
	const byTag = Object.fromEntries(JSON.parse(record.raw).outbounds.map(outbound => [outbound.tag, outbound]))
	assert.equal(byTag.relay, undefined)
	assert.equal(byTag.en1, undefined)
	assert.deepEqual(byTag.Proxy.outbounds, ['ss1', 'ss2', 'vmess', 'auto', 'fallback-auto', 'load-balance'])

	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected', CONNECT_TIMEOUT_MS)
	assert.match(await requestThroughProxy(proxyPort, `http://127.0.0.1:${target.address().port}/example`), /reached$/)
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected', CONNECT_TIMEOUT_MS)
	assert.deepEqual(errors, [])
})

test('a select over region url-test groups drawing on a provider is in use at once, a region that matched no node going direct', { timeout: 180_000 }, async () => {
	const { page, errors } = browser
	const ports = [await freeLoopbackPort()]
	for (let n = 2; n <= 5; n++) {
		ports.push(await answeringPort(nodeServers))
	}
	for (const file of ['converter-regions.yaml', 'converter-regions-nodes.yaml']) {
		const template = await readFile(path.join(FIXTURES, file), 'utf8')
		await writeFile(path.join(fixtures, file), template.replaceAll('__BASE__', endpoints.baseUrls.https)
			.replace(/__PORT_(\d+)__/g, (_, n) => String(ports[Number(n) - 1])))
	}
	await addSubscription(page, 'Regions', `${endpoints.baseUrls.https}/sub/converter-regions.yaml`, IMPORT_TIMEOUT_MS, workspace)
	// One notice tells what the import changed.
	const notice = await page.waitForSelector('.notice:has-text("matched no node")', { timeout: STEP_TIMEOUT_MS })
	const told = await notice.innerText()
	assert.ok(told.includes('One node of the list has the name of a node before it and was renamed: 🇯🇵 东京 Reality → 🇯🇵 东京 Reality 2.'), told)
	assert.ok(told.includes('The group 🇰🇷 韩国自动 matched no node of this subscription and was left out, also of the groups that held it; '
		+ 'its rules go direct, as Clash runs it.'), told)
	// The card says it is the one in use (the notice of what changed stands
	// where the one naming it stood).
	const badge = await page.waitForSelector('[data-subscription="Regions"][aria-label="Regions (current)"] .sub-card__badge',
		{ timeout: STEP_TIMEOUT_MS })
	assert.equal(await badge.innerText(), 'Selected')
	await screenshot(page, 'import-groups-regions')

	// Stored, in use and its profile saved in one step, the select keeping
	// its first region.
	const stored = (await storedSubscriptions(dataDir))
	const record = stored.find(item => item.name === 'Regions')
	const byTag = Object.fromEntries(JSON.parse(record.raw).outbounds.map(outbound => [outbound.tag, outbound]))
	assert.deepEqual(byTag['🌍 手动选择'].outbounds, ['🇭🇰 香港自动', '🇯🇵 日本自动', '🇸🇬 狮城自动'])
	assert.deepEqual(byTag['🇯🇵 日本自动'].outbounds, ['🇯🇵 东京 Reality', '🇯🇵 东京 Reality 2'])
	assert.equal(byTag['🇰🇷 韩国自动'], undefined)
	assert.deepEqual(JSON.parse(record.raw).route.rules[0], { domain_suffix: ['kr.example'], outbound: 'direct' })
	const profile = JSON.parse(await readFile(path.join(dataDir, 'config.json'), 'utf8'))
	assert.equal(profile.outbounds.find(outbound => outbound.tag === '🌍 手动选择').default, '🇭🇰 香港自动')
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('[data-node="🇭🇰 香港 01"]', { timeout: STEP_TIMEOUT_MS })
	assert.deepEqual(await page.$$eval('[data-node]', rows => rows.map(row => row.getAttribute('data-node'))),
		['🇯🇵 东京 Reality', '🇯🇵 东京 Reality 2', '🇭🇰 香港 01', '🇭🇰 香港 02', '🇸🇬 新加坡 01'])

	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected', CONNECT_TIMEOUT_MS)
	assert.match(await requestThroughProxy(proxyPort, `http://127.0.0.1:${target.address().port}/regions`), /reached$/)
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected', CONNECT_TIMEOUT_MS)
	assert.deepEqual(errors, [])
})

test('a select over regions whose first region\'s provider the core cannot run is in use at once, that region going direct, a repeated name renamed', { timeout: 180_000 }, async () => {
	const { page, errors } = browser
	const ports = []
	for (let n = 1; n <= 5; n++) {
		ports.push(await answeringPort(nodeServers))
	}
	for (const file of ['converter-free-providers.yaml', 'converter-free-nodes.yaml', 'converter-free-xhttp.txt']) {
		const template = await readFile(path.join(FIXTURES, file), 'utf8')
		await writeFile(path.join(fixtures, file), template.replaceAll('__BASE__', endpoints.baseUrls.https)
			.replace(/__PORT_(\d+)__/g, (_, n) => String(ports[Number(n) - 1])))
	}
	await addSubscription(page, 'Free', `${endpoints.baseUrls.https}/sub/converter-free-providers.yaml`, IMPORT_TIMEOUT_MS, workspace)
	const notice = await page.waitForSelector('.notice:has-text("has no node left")', { timeout: STEP_TIMEOUT_MS })
	const told = await notice.innerText()
	for (const part of [
		'The core cannot run 2 nodes of this subscription (vless: xhttp transport (2)); they were left out.',
		'2 nodes of the list have the name of a node before them and were renamed: 🇸🇬 新加坡 01 → 🇸🇬 新加坡 01 2; 🇸🇬 新加坡 01 → 🇸🇬 新加坡 01 3.',
		'The group 🇺🇸 美国自动 has no node left, since the nodes it held were left out; it was left out too, also of the groups that held it, '
			+ 'and its rules go direct.',
		'The proxy provider "free-yaml" holds one more YAML document after the first; only the first is read, so that one was left out.',
	]) {
		assert.ok(told.includes(part), `the notice says "${part}": ${told}`)
	}
	await page.waitForSelector('[data-subscription="Free"][aria-label="Free (current)"]', { timeout: STEP_TIMEOUT_MS })
	const record = (await storedSubscriptions(dataDir)).find(item => item.name === 'Free')
	const raw = JSON.parse(record.raw)
	const byTag = Object.fromEntries(raw.outbounds.map(outbound => [outbound.tag, outbound]))
	assert.deepEqual(byTag['🚀 节点选择'].outbounds, ['🇸🇬 狮城自动', '🇯🇵 日本自动'])
	assert.deepEqual(byTag['🇸🇬 狮城自动'].outbounds, ['🇸🇬 新加坡 01', '🇸🇬 新加坡 01 2', '🇸🇬 新加坡 01 3'])
	assert.equal(raw.route.rules[0].outbound, 'direct')
	const profile = JSON.parse(await readFile(path.join(dataDir, 'config.json'), 'utf8'))
	assert.equal(profile.outbounds.find(outbound => outbound.tag === '🚀 节点选择').default, '🇸🇬 狮城自动')

	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected', CONNECT_TIMEOUT_MS)
	assert.match(await requestThroughProxy(proxyPort, `http://127.0.0.1:${target.address().port}/free`), /reached$/)
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected', CONNECT_TIMEOUT_MS)
	assert.deepEqual(errors, [])
})

test('a profile whose nodes are in a local file is refused, saying so, and nothing is stored', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await writeFile(path.join(fixtures, 'clash-file-provider.yaml'), await readFile(path.join(FIXTURES, 'clash-file-provider.yaml')))
	const before = await readFile(path.join(dataDir, 'subscriptions.json'), 'utf8')
	await page.click('[data-page="sub"]')
	await page.click('#add-subscription-button')
	await page.fill('#add-subscription input[name="name"]', 'Files')
	await page.fill('#add-subscription input[name="url"]', `${endpoints.baseUrls.https}/sub/clash-file-provider.yaml`)
	await page.click('#add-subscription button[type="submit"]')
	const alert = await page.waitForSelector('#add-subscription [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
	assert.equal(await alert.innerText(), 'The proxy provider "香港" is read from "./nodes/hk.yaml", a file on the device this profile was written for; '
		+ 'a subscription fetched by its address cannot read it. Ask your provider for a link list of the nodes or for the full profile '
		+ 'with the nodes in it. The previous profile was not replaced.')
	await screenshot(page, 'import-refused-local-file')
	await page.click('#add-subscription .add-form__buttons > :first-child')
	assert.equal(await readFile(path.join(dataDir, 'subscriptions.json'), 'utf8'), before)
	assert.deepEqual(errors, [])
})
