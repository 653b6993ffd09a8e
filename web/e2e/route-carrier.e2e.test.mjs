// A Clash subscription whose catch-all rule sends everything to its
// url-test group, with the real headless client and its stand-ins: a pick
// on the Nodes page changes no rule's target, so the pages name the group
// and the node the core uses for it (as the core's own log shows the
// requests go), on every page and after a reload, and the notice after the
// connect says through what it connected. Before a connect and after a
// disconnect they name the group the connect will use, never the pick,
// which is marked as not in use and offered the ways that make it carry
// the traffic. The Nodes page chooses the member of the subscription's
// select group, which its own rule reaches.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer as createHttpServer } from 'node:http'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, answeringPort, chooseLanguage, CONNECT_TIMEOUT_MS, clientEnvironment, freeLoopbackPort, IMPORT_TIMEOUT_MS, launchBrowser, requestThroughProxy,
	screenshot, startClient, startEndpoints, STEP_TIMEOUT_MS, USERS_PROXY, waitForValue, Workspace, writeProxyValues,
} from './support.mjs'

const NODES = ['🇭🇰 Hong Kong 01', '🇯🇵 Japan 02', '🇺🇸 United States 03']
const workspace = new Workspace()
const nodeServers = []
let browser
let clientUrl
let dataDir
let proxyPort
let target

// The shape subscription converters write for Clash clients: general keys,
// flow-style proxies, a url-test group over every node and a catch-all rule.
async function clashDocument() {
	// The first two nodes are down: the group's first test leaves them for
	// the third.
	const ports = [await freeLoopbackPort(), await freeLoopbackPort(), await answeringPort(nodeServers)]
	const proxies = NODES.map((name, n) =>
		`  - {name: ${name}, server: 127.0.0.1, port: ${ports[n]}, type: ss, cipher: aes-128-gcm, password: 8JCsPssfgS8tiRwiMlhARg, udp: true}`)
	return [
		'port: 7890',
		'socks-port: 7891',
		'allow-lan: false',
		'mode: Rule',
		'log-level: info',
		'proxies:',
		...proxies,
		'proxy-groups:',
		'  - name: Auto',
		'    type: url-test',
		`    proxies: [${NODES.join(', ')}]`,
		'    url: http://www.gstatic.com/generate_204',
		'    interval: 300',
		'    tolerance: 50',
		'  - name: Streaming',
		'    type: select',
		`    proxies: [Auto, ${NODES.join(', ')}]`,
		'rules:',
		'  - DOMAIN-SUFFIX,streaming.example,Streaming',
		'  - MATCH,Auto',
		'',
	].join('\n')
}

const hint = page => page.textContent('#connection-hint').then(text => text?.trim() ?? '')
const pill = page => page.textContent('.title-bar [role="status"]').then(text => text?.trim() ?? '')
const notice = page => page.textContent('.notice__body').then(text => text?.trim() ?? '', () => '')
const nodeCard = page => page.getByRole('button', { name: 'Current node' }).innerText().then(text => text.replace(/\s+/g, ' ').trim())
const currentNode = page => page.textContent('#current-node').then(text => text?.trim() ?? '')
const currentLine = page => page.textContent('#current-node-line').then(text => text?.trim() ?? '')
const groupChips = (page, label = 'Subscription groups') =>
	page.$$eval(`[aria-label="${label}"] li`, found => found.map(chip => chip.innerText.replace(/\s+/g, ' ').trim()))
const pickLine = (page, name) => page.textContent(`[role="radio"]:has-text("${name}") .node-card__line`).then(text => text?.replace(/\s+/g, ' ').trim() ?? '')

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'auto.yaml'), await clashDocument())
	const endpoints = await startEndpoints(workspace, fixtures)

	target = createHttpServer((request, response) => response.end('reached'))
	await new Promise(resolve => target.listen(0, '127.0.0.1', resolve))
	// The stand-in core dials the select group's name at the target.
	const behaviour = path.join(fixtures, 'core-behaviour.json')
	await writeFile(behaviour, JSON.stringify({ run: { hosts: { 'streaming.example': `127.0.0.1:${target.address().port}` } } }))

	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	proxyPort = await freeLoopbackPort()
	let env
	;({ env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	}))
	env.QUENMOOR_CORE_BEHAVIOUR = behaviour
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	;({ url: clientUrl } = await startClient(workspace, env))
	browser = await launchBrowser(workspace)
	await browser.page.goto(clientUrl)
	await addSubscription(browser.page, 'Auto only', `${endpoints.baseUrls.https}/sub/auto.yaml`, IMPORT_TIMEOUT_MS, workspace)
})

after(async () => {
	await browser?.context.close()
	await new Promise(resolve => target ? target.close(resolve) : resolve())
	await Promise.all(nodeServers.map(server => new Promise(resolve => server.close(resolve))))
	await workspace.close()
})

test('a pick that no rule reaches says so, and the pages name the group and the node that carry the traffic', { timeout: 180_000 }, async () => {
	const { page } = browser
	await page.click('[data-page="nodes"]')
	// A pick while the import still settles is not taken: the user tries again.
	const second = page.locator(`[role="radio"]:has-text("${NODES[1]}")`)
	await waitForValue(async () => {
		await second.click()
		return second.getAttribute('aria-checked')
	}, checked => checked === 'true', 'the pick of the second node')
	// The Nodes page says it in place, once: no notice repeats the line.
	await waitForValue(() => page.textContent('#unrouted-pick span').then(text => text?.trim() ?? '', () => ''),
		text => text === `Selected ${NODES[1]}, but this subscription's rules send traffic through Auto`, 'the pick\'s line')
	assert.ok(!(await notice(page)).startsWith(`Selected ${NODES[1]}`), await notice(page))
	// The page, while the pick stays so, offers what makes the pick carry
	// the traffic; the pick is not in use.
	const offered = ['Use Global routing', `Use ${NODES[1]} for Streaming`]
	assert.deepEqual(await page.$$eval('#unrouted-pick button', found => found.map(button => button.textContent.trim())), offered)
	assert.match(await page.textContent('#unrouted-pick'), /^Selected .+, but this subscription's rules send traffic through Auto/)
	assert.equal(await pickLine(page, NODES[1]), 'shadowsocks · Selected, not in use')
	// The group the rules use is what the connect will use: nothing carries
	// traffic before it.
	assert.deepEqual(await groupChips(page), ['Auto — Used when you connect', 'Streaming Auto'])

	// Before the connect the overview and the title bar name what the rules
	// will use, not the pick.
	await page.click('[data-page="home"]')
	assert.equal(await currentNode(page), 'Auto · chosen when you connect')
	assert.ok(!(await nodeCard(page)).includes(NODES[1]), await nodeCard(page))
	assert.equal(await pill(page), 'Not connected · Auto')
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
	const carrier = `Auto · ${NODES[2]}`
	assert.equal(await notice(page), `Connected through ${carrier}`)
	assert.equal(await hint(page), `Browsing through ${carrier}`)
	assert.ok((await pill(page)).startsWith(`Connected · ${carrier}`), await pill(page))
	const card = await page.getByRole('button', { name: 'Current node' }).innerText()
	assert.ok(card.includes(carrier) && !card.includes(NODES[1]), card)
	await screenshot(page, 'route-carrier-overview')

	// The core's own log says the same.
	const port = target.address().port
	assert.match(await requestThroughProxy(proxyPort, `http://localhost:${port}/carried`), /reached$/)
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', `localhost:${port} via`)
	const rows = await waitForValue(() => page.$$eval('.log-row[title]', found => found.map(row => row.getAttribute('title'))),
		found => found.some(row => row.includes(`localhost:${port} via`)), 'the request on the logs page')
	assert.ok(rows.some(row => row.endsWith(`localhost:${port} via ${NODES[2]}`)), rows.join('\n'))
	await page.fill('#log-search', '')

	// The Nodes page shows the group with its member, marked as carrying
	// the traffic, and does not call the pick "In use".
	await page.click('[data-page="nodes"]')
	const group = page.locator('[aria-label="Subscription groups"] li').filter({ hasText: 'Carries the traffic' })
	await group.waitFor({ timeout: STEP_TIMEOUT_MS })
	assert.equal((await group.innerText()).replace(/\s+/g, ' ').trim(), `Auto ${NODES[2]} Carries the traffic`)
	assert.equal(await pickLine(page, NODES[1]), 'shadowsocks · Selected, not in use')
	const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)
	assert.ok(fits, 'nothing wider than the window')
	await screenshot(page, 'route-carrier-nodes')

	// The select group's member is the user's to choose, and its rule's
	// requests follow the choice.
	const streaming = page.getByRole('combobox', { name: 'Member of Streaming' })
	assert.equal((await streaming.innerText()).trim(), 'Auto')
	await streaming.click()
	await page.getByRole('option', { name: NODES[1] }).click()
	await waitForValue(() => notice(page), text => text === `Streaming now uses ${NODES[1]}`, 'the choice\'s notice')
	assert.match(await requestThroughProxy(proxyPort, 'http://streaming.example/'), /reached$/)
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', 'streaming.example:80 via')
	const chosen = await waitForValue(() => page.$$eval('.log-row[title]', found => found.map(row => row.getAttribute('title'))),
		found => found.some(row => row.includes('streaming.example:80 via')), 'the chosen member on the logs page')
	assert.ok(chosen.some(row => row.endsWith(`streaming.example:80 via ${NODES[1]}`)), chosen.join('\n'))
	await page.fill('#log-search', '')
})

test('a second page and a reload name the same', { timeout: 120_000 }, async () => {
	const { page } = browser
	const carrier = `Auto · ${NODES[2]}`
	const second = await browser.context.newPage()
	await second.goto(clientUrl)
	await waitForValue(() => hint(second), text => text === `Browsing through ${carrier}`, 'the second page\'s overview')
	assert.ok((await pill(second)).startsWith(`Connected · ${carrier}`), await pill(second))
	await second.close()

	await page.click('[data-page="home"]')
	await page.reload()
	await waitForValue(() => hint(page), text => text === `Browsing through ${carrier}`, 'the overview after a reload')
	assert.ok((await pill(page)).startsWith(`Connected · ${carrier}`), await pill(page))
	await page.click('[data-page="nodes"]')
	assert.equal((await page.getByRole('combobox', { name: 'Member of Streaming' }).innerText()).trim(), NODES[1])
})

const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)

test('in German and Chinese, in the smallest window, the pages name the same and fit', { timeout: 120_000 }, async () => {
	const { page } = browser
	const carrier = `Auto · ${NODES[2]}`
	await page.setViewportSize({ width: 900, height: 640 })
	for (const locale of ['de', 'zh-CN']) {
		const texts = await table(locale)
		await chooseLanguage(page, locale, dataDir, texts['nav.overview'])
		await page.click('[data-page="home"]')
		const browsing = texts['overview.usingNode'].replace('{node}', carrier)
		await waitForValue(() => hint(page), text => text === browsing, `the overview in ${locale}`)
		assert.ok((await pill(page)).startsWith(`${texts['status.connected']} · ${carrier}`), await pill(page))
		await page.click('[data-page="nodes"]')
		const group = page.locator(`[aria-label="${texts['nodes.subscriptionGroups']}"] li`).filter({ hasText: texts['nodes.carriesTraffic'] })
		await group.waitFor({ timeout: STEP_TIMEOUT_MS })
		assert.match(await group.innerText(), new RegExp(texts['nodes.carriesTraffic']))
		const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)
		assert.ok(fits, `nothing wider than the window in ${locale}`)
		await screenshot(page, `route-carrier-nodes-${locale}`)
	}
	await chooseLanguage(page, 'en', dataDir, 'Overview')
	await page.setViewportSize({ width: 980, height: 760 })
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Not connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
	assert.equal(browser.errors.length, 0, browser.errors.join('\n'))
})

test('after a disconnect every page names the group the next connect uses and its last member; Global routing makes the pick carry the traffic', { timeout: 180_000 }, async () => {
	const { page } = browser
	await page.setViewportSize({ width: 900, height: 640 })
	const upcoming = 'Auto · chosen when you connect'
	const last = `Last used: ${NODES[2]}`
	await page.click('[data-page="home"]')
	await waitForValue(() => currentLine(page), text => text.startsWith(last), 'the overview after the disconnect')
	assert.equal(await currentNode(page), upcoming)
	assert.ok(!(await nodeCard(page)).includes(NODES[1]), await nodeCard(page))
	assert.equal(await pill(page), 'Not connected · Auto')
	await screenshot(page, 'route-carrier-upcoming')
	const second = await browser.context.newPage()
	await second.goto(clientUrl)
	await waitForValue(() => currentLine(second), text => text.startsWith(last), 'the second page\'s overview')
	assert.equal(await currentNode(second), upcoming)
	assert.equal(await pill(second), 'Not connected · Auto')
	await second.close()
	await page.reload()
	await waitForValue(() => currentLine(page), text => text.startsWith(last), 'the overview after a reload')
	assert.equal(await currentNode(page), upcoming)

	// Streaming goes back to Auto: the pick is offered as its member again.
	// The group the rules use no longer carries the traffic: it is the one
	// the next connect uses, with the member it used last.
	await page.click('[data-page="nodes"]')
	await waitForValue(() => groupChips(page), chips => chips[0] === `Auto ${NODES[2]} Used when you connect`, 'the groups after the disconnect')
	await page.getByRole('combobox', { name: 'Member of Streaming' }).click()
	await page.getByRole('option', { name: 'Auto' }).click()
	await waitForValue(() => page.$$eval('#unrouted-pick button', found => found.length), count => count === 2, 'both ways out')

	// In German and Chinese the new lines fit the smallest window.
	for (const locale of ['de', 'zh-CN']) {
		const texts = await table(locale)
		await chooseLanguage(page, locale, dataDir, texts['nav.overview'])
		await page.click('[data-page="home"]')
		const lastUsed = texts['overview.carrierLastMember'].replace('{node}', NODES[2])
		await waitForValue(() => currentLine(page), text => text.startsWith(lastUsed), `the overview in ${locale}`)
		assert.equal(await currentNode(page), texts['overview.carrierAtConnect'].replace('{group}', 'Auto'))
		const whole = await page.evaluate(() => ['#current-node', '#current-node-line'].every(selector => {
			const shown = document.querySelector(selector)
			return shown.scrollWidth <= shown.clientWidth
		}))
		assert.ok(whole, `the node card's lines are whole in ${locale}`)
		await screenshot(page, `route-carrier-upcoming-${locale}`)
		await page.click('[data-page="nodes"]')
		await page.waitForSelector('#unrouted-pick', { timeout: STEP_TIMEOUT_MS })
		const ways = await page.$$eval('#unrouted-pick button', found => found.map(button => button.textContent.trim()))
		assert.deepEqual(ways, [texts['nodes.useGlobalRouting'], texts['nodes.useInGroup'].replace('{node}', NODES[1]).replace('{group}', 'Streaming')])
		assert.match(await pickLine(page, NODES[1]), new RegExp(`${texts['nodes.pickNotInUse']}$`))
		assert.equal((await groupChips(page, texts['nodes.subscriptionGroups']))[0], `Auto ${NODES[2]} ${texts['nodes.usedAtConnect']}`)
		const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth
			&& [...document.querySelectorAll('#unrouted-pick button, [aria-label] > .group-chip .pill')]
				.every(shown => shown.getBoundingClientRect().right <= window.innerWidth && shown.scrollWidth <= shown.clientWidth + 1))
		assert.ok(fits, `nothing wider than the window in ${locale}`)
		await screenshot(page, `route-carrier-unrouted-${locale}`)
	}
	await chooseLanguage(page, 'en', dataDir, 'Overview')
	await page.setViewportSize({ width: 980, height: 760 })

	// The way out: Global routing sends every request through the pick.
	await page.click('[data-page="nodes"]')
	await page.getByRole('button', { name: 'Use Global routing' }).click()
	await page.waitForSelector('#unrouted-pick', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	assert.equal(await pickLine(page, NODES[1]), 'shadowsocks · Selected')
	await page.click('[data-page="home"]')
	await waitForValue(() => currentNode(page), text => text === NODES[1], 'the pick on the overview')
	assert.equal(await pill(page), 'Not connected')
	await page.click('#connect-toggle')
	await waitForValue(() => hint(page), text => text === `Browsing through ${NODES[1]}`, 'the connect through the pick', CONNECT_TIMEOUT_MS)
	const port = target.address().port
	assert.match(await requestThroughProxy(proxyPort, `http://localhost:${port}/picked`), /reached$/)
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', `localhost:${port} via`)
	const rows = await waitForValue(() => page.$$eval('.log-row[title]', found => found.map(row => row.getAttribute('title'))),
		found => found.some(row => row.endsWith(`localhost:${port} via ${NODES[1]}`)), 'the request through the pick on the logs page')
	assert.ok(rows.length > 0)
	await page.fill('#log-search', '')

	// Direct routing: the core sends everything past the nodes, and every
	// page says Direct, with no node in use.
	await page.click('[data-page="home"]')
	await page.getByRole('button', { name: 'Direct', exact: true }).click()
	await waitForValue(() => hint(page), text => text === 'Browsing directly, without a node', 'the direct line', CONNECT_TIMEOUT_MS)
	await waitForValue(() => pill(page), text => text === 'Connected · Direct', 'the pill in Direct routing')
	assert.equal(await currentNode(page), 'Direct')
	assert.ok(!(await nodeCard(page)).includes(NODES[1]), await nodeCard(page))
	assert.match(await requestThroughProxy(proxyPort, `http://localhost:${port}/direct`), /reached$/)
	await page.click('[data-page="logs"]')
	await page.fill('#log-search', `localhost:${port} via`)
	await waitForValue(() => page.$$eval('.log-row[title]', found => found.map(row => row.getAttribute('title'))),
		found => found.some(row => row.endsWith(`localhost:${port} via direct`)), 'the direct request on the logs page')
	await page.fill('#log-search', '')
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('#unrouted-pick', { timeout: STEP_TIMEOUT_MS })
	assert.equal((await page.textContent('#unrouted-pick span')).trim(), `Selected ${NODES[1]}, but Direct routing sends all traffic past the nodes`)
	assert.deepEqual(await page.$$eval('#unrouted-pick button', found => found.map(button => button.textContent.trim())), ['Use Global routing'])
	assert.equal(await pickLine(page, NODES[1]), 'shadowsocks · Selected, not in use')
	await screenshot(page, 'route-carrier-direct-nodes')
	assert.equal(browser.errors.length, 0, browser.errors.join('\n'))
})
