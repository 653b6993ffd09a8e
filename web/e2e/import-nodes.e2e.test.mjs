// The documents users bring, imported by URL through the page with the
// real headless client, its converter and core stand-ins: a share-link list
// with every node type the core runs and some it cannot (also served
// base64-encoded, by a link whose name is 4,000 characters long), a
// converter-style Clash document mixing hysteria2, tuic and one
// snell node, and a client configuration list with its own settings, an SSR
// line and a pinned line, a node list that names two nodes alike, one
// with WireGuard and hysteria2 lines and rule options of its own, a free
// list whose links carry a flow and ciphers of other cores, a free list whose
// links ask for what the core lacks (XHTTP, VLESS encryption, ECH by query,
// certificate pins) or are malformed, the core project's examples and a
// sing-box template with placeholders, and the sing-box documentation's
// ShadowTLS client (fixtures/real-world). Each import keeps its usable
// nodes, its notice says what was left out and why, the core's check passes
// and a connect through it reaches a loopback server.

import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	addSubscription, chooseLanguage, clientEnvironment, CONNECT_TIMEOUT_MS, exitOf, freeLoopbackPort, IMPORT_TIMEOUT_MS, launchBrowser,
	requestThroughProxy, screenshot, startClient, startEndpoints, startSecondClient, stop, STEP_TIMEOUT_MS, USERS_PROXY, waitForValue,
	withTimeout, Workspace, writeProxyValues,
	storedSubscriptions,
} from './support.mjs'

const FIXTURES = path.join(import.meta.dirname, 'fixtures', 'real-world')
const TEST_TIMEOUT_MS = IMPORT_TIMEOUT_MS + 2 * CONNECT_TIMEOUT_MS
const workspace = new Workspace()
let browser
let endpoints
let env
let dataDir

const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)

// The interface language is a client setting, chosen on the settings page.
async function useLanguage(page, locale) {
	await chooseLanguage(page, locale, dataDir, (await table(locale))['nav.overview'])
}
let proxyPort
let target
const targetHits = []

const SHARE_LINK_NODES = [
	'🇭🇰 Hong Kong SS', '🇯🇵 Tokyo VMess WS', '🇸🇬 Singapore Reality', '🇺🇸 US Trojan ECH', '🇩🇪 Frankfurt AnyTLS',
	'🇬🇧 London Hysteria', '🇰🇷 Seoul Hysteria2 Hopping', '🇹🇼 Taipei TUIC', 'gnp.exe SOCKS', '🇳🇱 Amsterdam SSH',
	'🇨🇭 Zurich WireGuard',
]
// The links left out, each named by its cause: mKCP and XHTTP transports, a
// certificate pin the core cannot check, TUIC version 4, ShadowsocksR.
const SHARE_LINK_NOTICE = 'The core cannot run 5 nodes of this subscription (vmess: kcp transport (1); vless: xhttp transport (1); '
	+ 'hysteria2: certificate pin (1); tuic: version 4 (1); ssr (1)); they were left out.'

async function waitForTitle(page, text, timeout = STEP_TIMEOUT_MS) {
	try {
		await page.waitForFunction(expected => document.querySelector('#connection-title')?.textContent?.trim() === expected,
			text, { timeout })
	} catch (error) {
		const shown = await page.evaluate(() => ['#connection-title', '#connection-hint', '.notice']
			.map(selector => document.querySelector(selector)?.textContent?.trim() ?? '').join(' | '))
		throw new Error(`waiting for "${text}", the page shows: ${shown}`, { cause: error })
	}
}

// Every notice the page shows, in order, kept in the page: notices stand
// for a few seconds only, and a later one takes the place of an earlier.
function recordNotices() {
	window.__notices = []
	let standing = ''
	new MutationObserver(() => {
		const text = document.querySelector('.notice')?.textContent?.trim() ?? ''
		if (text !== standing && text !== '') {
			window.__notices.push(text)
		}
		standing = text
	}).observe(document, { subtree: true, childList: true, characterData: true })
}

// The first notice matching `pattern` that `run` brings up.
async function noticeOf(page, pattern, run) {
	const from = await page.evaluate(() => window.__notices.length)
	await run()
	try {
		const found = await page.waitForFunction(([start, source]) =>
			window.__notices.slice(start).find(text => new RegExp(source).test(text)), [from, pattern.source],
		{ timeout: STEP_TIMEOUT_MS })
		return await found.jsonValue()
	} catch (error) {
		const shown = await page.evaluate(start => window.__notices.slice(start), from)
		throw new Error(`no notice matching ${pattern}; the page showed ${JSON.stringify(shown)}`, { cause: error })
	}
}

const nodeCards = page => page.$$eval('.node-card[data-node]', cards => cards.map(card => card.getAttribute('data-node')))

async function shownNodes(page, first) {
	await page.click('[data-page="nodes"]')
	await page.waitForSelector(`.node-card[data-node="${first}"]`, { timeout: STEP_TIMEOUT_MS })
	return nodeCards(page)
}

// Connects (through `node` when given), sends one request through the proxy
// port to the loopback server and disconnects. Answers the configuration
// the core ran.
async function connectThrough(page, node) {
	if (node !== undefined) {
		await page.click('[data-page="nodes"]')
		await page.click(`.node-card[data-node="${node}"]`)
		await page.waitForSelector(`.node-card[data-node="${node}"].is-selected`, { timeout: STEP_TIMEOUT_MS })
	}
	await page.click('[data-page="home"]')
	// After a reload the page takes a moment to learn the connection's state.
	await page.waitForFunction(() => document.querySelector('#connect-toggle')?.disabled === false
		&& document.querySelector('#current-node')?.textContent?.trim() !== '', null, { timeout: STEP_TIMEOUT_MS })
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected', CONNECT_TIMEOUT_MS)
	const config = JSON.parse(await readFile(path.join(dataDir, 'config.json'), 'utf8'))
	const hits = targetHits.length
	const answer = await requestThroughProxy(proxyPort, `http://127.0.0.1:${target.address().port}/through`)
	assert.match(answer, /^HTTP\/1\.1 200/)
	assert.equal(targetHits.length, hits + 1)
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected', CONNECT_TIMEOUT_MS)
	return config
}

async function bothThemes(page, name) {
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `${name}-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })
}

async function fitsTheWindow(page, what) {
	const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)
	assert.ok(fits, `${what}: nothing wider than the window`)
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	for (const file of ['share-links.txt', 'clash-mixed.yaml', 'client-profile.conf', 'client-list-duplicates.conf', 'client-list-wireguard.conf', 'free-list.txt',
		'clash-examples.yaml', 'clash-placeholder.yaml', 'singbox-shadowtls.json', 'free-list-causes.txt', 'singbox-template.json',
		'clash-node-kinds.yaml']) {
		await writeFile(path.join(fixtures, file), await readFile(path.join(FIXTURES, file)))
	}
	// Providers commonly serve a link list base64-encoded, wrapped at 76.
	const encoded = (await readFile(path.join(FIXTURES, 'share-links.txt'))).toString('base64').replace(/.{76}/g, '$&\n')
	await writeFile(path.join(fixtures, 'share-links.b64'), encoded)
	endpoints = await startEndpoints(workspace, fixtures)

	target = createServer((request, response) => {
		targetHits.push(request.url)
		response.end('reached')
	})
	await new Promise(resolve => target.listen(0, '127.0.0.1', resolve))

	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	proxyPort = await freeLoopbackPort()
	;({ env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	}))
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	await browser.page.addInitScript(recordNotices)
	await browser.page.goto(url)
})

after(async () => {
	await browser?.context.close()
	await new Promise(resolve => target ? target.close(resolve) : resolve())
	await workspace.close()
})

test('a share-link list keeps every node type the core runs and names the links it left out', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const notice = await noticeOf(page, /cannot run/, () =>
		addSubscription(page, 'Links', `${endpoints.baseUrls.https}/sub/share-links.txt`, IMPORT_TIMEOUT_MS, workspace))
	assert.ok(notice.includes(SHARE_LINK_NOTICE), notice)
	assert.deepEqual(await shownNodes(page, SHARE_LINK_NODES[0]), SHARE_LINK_NODES)
	await bothThemes(page, 'import-share-links-nodes')
	await fitsTheWindow(page, 'nodes page')

	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored[0].raw)
	assert.deepEqual(profile.endpoints.map(endpoint => endpoint.tag), ['🇨🇭 Zurich WireGuard'])
	const hopping = profile.outbounds.find(outbound => outbound.tag === '🇰🇷 Seoul Hysteria2 Hopping')
	assert.deepEqual([hopping.server_ports, hopping.up_mbps, hopping.down_mbps], [['8443:8443', '20000:20100'], 30, 150])
	assert.equal(profile.outbounds.find(outbound => outbound.tag === '🇺🇸 US Trojan ECH').tls.ech.enabled, true)
	assert.ok(!JSON.stringify(profile).includes('Paris'), 'the pinned node is not imported as insecure')

	// The card keeps what was left out, each node by its name, type and
	// cause, in the list as stored: after a reload too.
	assert.equal(stored[0].leftOut.length, 5)
	await page.reload()
	await page.click('[data-page="sub"]')
	await page.getByText('Left out at the last update (5)').click()
	const kept = await page.locator('.sub-card__left-out li').allTextContents()
	assert.deepEqual(kept.map(text => text.trim().match(/ \((\w+)\)(?:: |$)/)?.[1]).sort(), ['hysteria2', 'ssr', 'tuic', 'vless', 'vmess'], kept.join('\n'))
	await screenshot(page, 'import-share-links-left-out')
	await page.click('[data-page="nodes"]')

	await connectThrough(page)
	// The WireGuard node is an endpoint: chosen, written and run as one.
	const config = await connectThrough(page, '🇨🇭 Zurich WireGuard')
	assert.equal(config.outbounds.find(outbound => outbound.tag === 'select').default, '🇨🇭 Zurich WireGuard')
	assert.deepEqual(config.endpoints.map(endpoint => endpoint.tag), ['🇨🇭 Zurich WireGuard'])
	assert.deepEqual(errors, [])
})

test('a Clash document with one snell node imports the rest, in Chinese too', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await useLanguage(page, 'zh-CN')
	const notice = await noticeOf(page, /内核无法运行/, () =>
		addSubscription(page, 'Clash', `${endpoints.baseUrls.https}/sub/clash-mixed.yaml`, IMPORT_TIMEOUT_MS, workspace))
	assert.ok(notice.includes('内核无法运行此订阅中的 1 个节点（snell (1)），已将其排除。'), notice)
	const nodes = ['🇭🇰 香港 Hysteria2 01', '🇭🇰 香港 Hysteria2 02', '🇯🇵 日本 TUIC 01', '🇸🇬 新加坡 Trojan 01',
		'\u202Egnp.exe Trojan', '🇨🇭 瑞士 WireGuard 01']
	assert.deepEqual(await shownNodes(page, nodes[0]), nodes)
	// A right-to-left override in a name is not shown, and the name is
	// isolated from what stands beside it.
	const card = page.locator('.node-card[data-node="\u202Egnp.exe Trojan"] .node-card__name')
	assert.equal(await card.textContent(), 'gnp.exe Trojan')
	assert.equal(await card.getAttribute('dir'), 'auto')
	await bothThemes(page, 'import-clash-nodes-zh')
	await fitsTheWindow(page, 'nodes page in Chinese')

	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored.find(record => record.name === 'Clash').raw)
	const group = tag => profile.outbounds.find(outbound => outbound.tag === tag)
	// The group that held only the snell node is left out with it.
	assert.equal(group('🇺🇸 美国节点'), undefined)
	assert.deepEqual(group('🚀 节点选择').outbounds,
		['🇭🇰 香港节点', '🇯🇵 日本 TUIC 01', '🇸🇬 新加坡 Trojan 01', '\u202Egnp.exe Trojan', '🇨🇭 瑞士 WireGuard 01', 'direct'])

	await useLanguage(page, 'en')
	await connectThrough(page)
	assert.deepEqual(errors, [])
})

test('a client configuration list keeps its nodes and names the lines it could not use', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const text = await noticeOf(page, /could not be used/, () =>
		addSubscription(page, 'Profile', `${endpoints.baseUrls.https}/sub/client-profile.conf`, IMPORT_TIMEOUT_MS, workspace))
	// The client's own settings are named by section, apart from the line
	// that could not be used.
	for (const named of ['One entry of the list could not be used and was left out: line 19: unsupported protocol ssr.',
		'8 settings of another client\'s own were left out, as Quenmoor keeps its own: [general] (4), [dns] (2), [rewrite_local] (1), [mitm] (1).']) {
		assert.ok(text.includes(named), `the notice names "${named}": ${text}`)
	}
	assert.deepEqual(await shownNodes(page, 'HK Trojan'), ['HK Trojan', 'JP Pinned', 'KR VMess WS'])

	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored.find(record => record.name === 'Profile').raw)
	const pinned = profile.outbounds.find(outbound => outbound.tag === 'JP Pinned')
	assert.deepEqual(pinned.tls.certificate_public_key_sha256, ['fHRwF4GlfTg7qpbF/2Wcyc4OgbdeXBO9kjYdebNaefU='])
	await connectThrough(page, 'JP Pinned')
	assert.deepEqual(errors, [])
})

test('a node list that names two nodes alike keeps both, the later one renamed as the notice says', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const notice = await noticeOf(page, /renamed/, () =>
		addSubscription(page, 'Node list', `${endpoints.baseUrls.https}/sub/client-list-duplicates.conf`, IMPORT_TIMEOUT_MS, workspace))
	assert.ok(notice.includes('One node of the list has the name of a node before it and was renamed: line 13: trojan2 → trojan2 2.'), notice)
	const nodes = ['🇭🇰 Hong Kong 01', '🇭🇰 Hong Kong 02', '🇯🇵 Tokyo 01', '🇯🇵 Tokyo 02', 'trojan1', 'trojan2', '🇸🇬 Singapore 01',
		'trojan2 2', '🇺🇸 Los Angeles 01']
	assert.deepEqual(await shownNodes(page, nodes[0]), nodes)

	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored.find(record => record.name === 'Node list').raw)
	const byTag = tag => profile.outbounds.find(outbound => outbound.tag === tag)
	assert.deepEqual([byTag('trojan2').server_port, byTag('trojan2 2').server_port], [444, 446])
	assert.equal(byTag('trojan2 2').tls.server_name, 'tr2b.example.com')
	await connectThrough(page, 'trojan2 2')
	assert.deepEqual(errors, [])
})

test('a node list\'s WireGuard and hysteria2 lines import, the options and rule options without a counterpart named, in German too', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const notice = await noticeOf(page, /no counterpart/, () =>
		addSubscription(page, 'WireGuard list', `${endpoints.baseUrls.https}/sub/client-list-wireguard.conf`, IMPORT_TIMEOUT_MS, workspace))
	// Only options were dropped: nothing of the list was left out.
	assert.ok(notice.includes('5 lines of the list give options the core has no counterpart for; their nodes, groups and rules were kept '
		+ 'without them: line 8: node option dns, block-quic; line 10: node option ecn, ip-version; line 16: rule option enhanced-mode; '
		+ 'line 17: rule option dns-failed; line 22: node option dns-server.'), notice)
	assert.doesNotMatch(notice, /left out/)
	const nodes = ['🇯🇵 Tokyo Trojan', 'Hysteria2', '🇨🇭 Zurich WARP', '🇩🇪 Frankfurt WG']
	assert.deepEqual(await shownNodes(page, nodes[0]), nodes)

	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored.find(record => record.name === 'WireGuard list').raw)
	const endpointOf = tag => profile.endpoints.find(endpoint => endpoint.tag === tag)
	assert.deepEqual(endpointOf('🇨🇭 Zurich WARP').address, ['172.16.0.2/32', 'fd01::2/128'])
	assert.deepEqual(endpointOf('🇨🇭 Zurich WARP').peers[0].reserved, [1, 2, 3])
	assert.deepEqual([endpointOf('🇩🇪 Frankfurt WG').peers[0].port, endpointOf('🇩🇪 Frankfurt WG').peers[0].persistent_keepalive_interval], [51820, 25])
	const hysteria = profile.outbounds.find(outbound => outbound.tag === 'Hysteria2')
	assert.deepEqual([hysteria.server_ports, hysteria.hop_interval, hysteria.tcp_fast_open], [['20000:20100'], '30s', true])
	assert.deepEqual(profile.route.rules[0], { domain_suffix: ['github.com'], outbound: 'SelectGroup' })
	await connectThrough(page, '🇩🇪 Frankfurt WG')

	// A German reader reads the lines and what they gave in German, the
	// list's own option names as the list writes them.
	await useLanguage(page, 'de')
	const german = await noticeOf(page, /Entsprechung/, () =>
		addSubscription(page, 'WireGuard-Liste', `${endpoints.baseUrls.https}/sub/client-list-wireguard.conf`, IMPORT_TIMEOUT_MS, workspace))
	assert.ok(german.includes('5 Zeilen der Liste enthalten Optionen, für die der Kern keine Entsprechung hat; ihre Knoten, Gruppen und Regeln '
		+ 'wurden ohne sie übernommen: Zeile 8: Knotenoption dns, block-quic; Zeile 10: Knotenoption ecn, ip-version; '
		+ 'Zeile 16: Regeloption enhanced-mode; Zeile 17: Regeloption dns-failed; Zeile 22: Knotenoption dns-server.'), german)
	assert.doesNotMatch(german, /\bline \d|node option|rule option/)
	await useLanguage(page, 'en')
	assert.deepEqual(errors, [])
})

test('a free list of links the core cannot run names each cause under its type, the malformed ones apart, in German too', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await useLanguage(page, 'de')
	const notice = await noticeOf(page, /ausgelassen/, () =>
		addSubscription(page, 'Free causes', `${endpoints.baseUrls.https}/sub/free-list-causes.txt`, IMPORT_TIMEOUT_MS, workspace))
	for (const told of [
		'13 Knoten wurden ausgelassen, weil der Kern sie nicht ausführen kann: vless: Transport xhttp (5), VLESS-Verschlüsselung (3), '
		+ 'ECH per Abfrage (3); trojan: Zertifikat-Pin (1); hysteria2: Zertifikat-Pin (1).',
		'3 Einträge dieses Abos sind fehlerhaft und wurden ausgelassen (vless: kein Port von 1 bis 65535 (1); '
		+ 'trojan: keine Benutzer-ID und kein Passwort (1); vmess: kein Hostname und keine Adresse (1)).',
		'Ein Knoten dieses Abos verlangt die Post-Quanten-Prüfung von REALITY (pqv), die der Kern nicht hat; er läuft ohne sie: 🇩🇪 DE-PQ Reality.',
	]) {
		assert.ok(notice.includes(told), `the notice says "${told}": ${notice}`)
	}
	// The node the converter made at the same server as a link it left out
	// is the one kept.
	const nodes = ['🇩🇪 DE-PQ Reality', '🇫🇷 FR VLESS WS', '🇸🇬 SG Trojan', '🇳🇱 NL Hysteria2', '🇯🇵 JP SS', '🇺🇸 US VMess WS']
	assert.deepEqual(await shownNodes(page, nodes[0]), nodes)
	await fitsTheWindow(page, 'nodes page in German')
	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored.find(record => record.name === 'Free causes').raw)
	assert.ok(!JSON.stringify(profile).includes('V2rayFreeChannel'), 'the channel\'s node is left out')
	await useLanguage(page, 'en')
	await connectThrough(page, '🇩🇪 DE-PQ Reality')
	assert.deepEqual(errors, [])
})

test('a sing-box template as published is refused, each placeholder named by its field', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const refusal = await addSubscription(page, 'Template', `${endpoints.baseUrls.https}/sub/singbox-template.json`,
		IMPORT_TIMEOUT_MS, workspace).then(() => '', error => error.message)
	assert.equal(refusal, 'adding Template was refused: The subscription has no node the core can run. Left out: '
		+ 'vless (1: tls.reality.public_key: not a REALITY public key (32 bytes in base64url)), vless (2: server: not a host name or address), '
		+ 'vmess (1: server: not a host name or address), trojan (1: server: not a host name or address), hysteria2 (1: server: not a host name or address), '
		+ 'tuic (1: uuid: not a UUID), shadowsocks (1: server: not a host name or address)')
	await page.click('#add-subscription button:has-text("Cancel")')
	const stored = (await storedSubscriptions(dataDir))
	assert.ok(!stored.some(record => record.name === 'Template'))
	assert.deepEqual(errors, [])
})

test('a link offering a 4,000-character name with a right-to-left override shows it cut and in order, and imports the base64 list', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const name = `\u202E${'Provider '.repeat(445)}`
	const link = `clash://install-config?url=${encodeURIComponent(`${endpoints.baseUrls.https}/sub/share-links.b64`)}&name=${encodeURIComponent(name)}`
	const second = startSecondClient(workspace, env, [link])
	try {
		await page.waitForSelector('#import-subscription[open]', { timeout: STEP_TIMEOUT_MS })
		await withTimeout(exitOf(second), STEP_TIMEOUT_MS, 'second client start', workspace)
	} finally {
		await stop(second)
	}
	const shown = (await page.textContent('#import-subscription .import-target strong')).trim()
	assert.equal([...shown].length, 80)
	assert.ok(shown.startsWith('Provider Provider') && shown.endsWith('…'), shown)
	for (const size of [{ width: 980, height: 760 }, { width: 1280, height: 800 }]) {
		await page.setViewportSize(size)
		const fits = await page.evaluate(() => {
			const dialog = document.querySelector('#import-subscription')
			return dialog.scrollWidth <= dialog.clientWidth && document.documentElement.scrollWidth <= window.innerWidth
		})
		assert.ok(fits, `the import dialog fits at ${size.width}×${size.height}`)
		await screenshot(page, `import-long-name-${size.width}`)
	}
	await page.setViewportSize({ width: 980, height: 760 })

	// Providers commonly serve a link list base64-encoded: the same nodes
	// come in, and the same ones are named as left out.
	const notice = await noticeOf(page, /cannot run/, async () => {
		await page.click('#import-subscription button:has-text("Import")')
		await page.waitForSelector('#import-subscription[open]', { state: 'detached', timeout: IMPORT_TIMEOUT_MS })
	})
	assert.ok(notice.includes(SHARE_LINK_NOTICE), notice)
	const stored = (await storedSubscriptions(dataDir))
	assert.equal(stored.at(-1).name, shown)
	assert.deepEqual(await shownNodes(page, SHARE_LINK_NODES[0]), SHARE_LINK_NODES)
	await connectThrough(page)
	assert.deepEqual(errors, [])
})

test('a free list whose links carry a flow and ciphers the core does not run keeps the rest and names why', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const notice = await noticeOf(page, /cannot run/, () =>
		addSubscription(page, 'Free', `${endpoints.baseUrls.https}/sub/free-list.txt`, IMPORT_TIMEOUT_MS, workspace))
	assert.ok(notice.includes('The core cannot run 4 nodes of this subscription (vless (2: flow: unknown value "xtls-rprx-vision-udp443"), '
		+ 'shadowsocks (1: method: unknown value "ss"), shadowsocks (1: method: unknown value "chacha20")); they were left out.'), notice)
	const nodes = ['🇩🇪 DE-01 VLESS Reality', '🇳🇱 NL-01 Hysteria2', '🇯🇵 JP-01 SS', '🇸🇬 SG-01 Trojan', '🇯🇵 Tokyo VMess WS']
	assert.deepEqual(await shownNodes(page, nodes[0]), nodes)
	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored.find(record => record.name === 'Free').raw)
	assert.deepEqual(profile.outbounds.find(outbound => outbound.tag === 'select').outbounds, nodes)
	await connectThrough(page, '🇯🇵 JP-01 SS')
	assert.deepEqual(errors, [])
})

test('the core project\'s examples leave their placeholder nodes out, naming the option, and refuse a document of nothing else', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const notice = await noticeOf(page, /cannot run/, () =>
		addSubscription(page, 'Examples', `${endpoints.baseUrls.https}/sub/clash-examples.yaml`, IMPORT_TIMEOUT_MS, workspace))
	assert.ok(notice.includes('The core cannot run 2 nodes of this subscription (vmess (1: fingerprint: not a SHA-256 certificate fingerprint), '
		+ 'ssh (1: private-key: cannot be read as a key (a file name or a placeholder))); they were left out.'), notice)
	assert.deepEqual(await shownNodes(page, 'ss1'), ['ss1', 'trojan'])
	await connectThrough(page, 'trojan')

	const refusal = await addSubscription(page, 'Placeholder', `${endpoints.baseUrls.https}/sub/clash-placeholder.yaml`,
		IMPORT_TIMEOUT_MS, workspace).then(() => '', error => error.message)
	assert.equal(refusal, 'adding Placeholder was refused: The subscription has no node the core can run. '
		+ 'Left out: vmess (1: fingerprint: not a SHA-256 certificate fingerprint)')
	await page.click('#add-subscription button:has-text("Cancel")')
	const stored = (await storedSubscriptions(dataDir))
	assert.ok(!stored.some(record => record.name === 'Placeholder'))
	assert.deepEqual(errors, [])
})

test('a collector\'s Clash document keeps every node the core runs and says what it changed, in German', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await useLanguage(page, 'de')
	const from = await page.evaluate(() => window.__notices.length)
	await noticeOf(page, /Platzhalter/, () =>
		addSubscription(page, 'Kinds', `${endpoints.baseUrls.https}/sub/clash-node-kinds.yaml`, IMPORT_TIMEOUT_MS, workspace))
	const notices = (await page.evaluate(start => window.__notices.slice(start), from)).join('\n')
	for (const told of [
		'wireguard: AmneziaWG-Handshake-Optionen (s1, s2, h1–h4), die einen AmneziaWG-Server brauchen (1)',
		'wireguard (1: wählt über Hop, der ausgelassen wurde)',
		'snell (1)',
		'Ein AmneziaWG-Knoten läuft als WireGuard ohne seine Junk-Pakete (jc, jmin, jmax), die ein WireGuard-Server nicht braucht: AWG Junk.',
		'2 Knotennamen enthielten Steuerzeichen, die entfernt wurden: HK 01, XpnTeam.',
		'Ein Knoten zeigt auf diesen Computer statt auf einen Server, wie das Banner einer Liste; er bleibt als Platzhalter in der Liste und wird nie von selbst gewählt: 👉 t.me/FreeNodes.',
	]) {
		assert.ok(notices.includes(told), `the notices say "${told}": ${notices}`)
	}
	const nodes = ['👉 t.me/FreeNodes', 'HK 01', 'XpnTeam', 'Hopping', 'AWG Junk']
	assert.deepEqual(await shownNodes(page, 'Hopping'), nodes)
	const stored = (await storedSubscriptions(dataDir))
	const profile = JSON.parse(stored.find(record => record.name === 'Kinds').raw)
	assert.deepEqual(profile.outbounds.find(outbound => outbound.tag === 'select').outbounds, nodes)
	assert.equal(profile.outbounds.find(outbound => outbound.tag === 'Proxy').outbounds.includes('Chain'), false)
	// The pick is the first node at a server, not the banner.
	const picked = await page.$eval('.node-card[data-node][aria-checked="true"]',
		card => card.getAttribute('data-node'))
	assert.notEqual(picked, '👉 t.me/FreeNodes')
	await useLanguage(page, 'en')
	assert.deepEqual(errors, [])
})

test('the sing-box documentation\'s ShadowTLS client imports as it is written and connects through its shadowsocks node', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await addSubscription(page, 'ShadowTLS', `${endpoints.baseUrls.https}/sub/singbox-shadowtls.json`, IMPORT_TIMEOUT_MS, workspace)
	// The node is the untagged shadowsocks outbound, named by its type; the
	// ShadowTLS outbound only carries it and is no node of its own.
	assert.deepEqual(await shownNodes(page, 'shadowsocks'), ['shadowsocks'])
	assert.match(await page.textContent('#node-counts'), /All 1 · Available 1/)
	// A delay test reaches the node in the probe core, detour and all.
	await page.click('#node-test')
	await page.waitForFunction(() => /passed/.test(document.querySelector('#node-test-summary')?.textContent ?? ''), null,
		{ timeout: STEP_TIMEOUT_MS })
	assert.match(await page.textContent('#node-test-summary'), /^1 \/ 1 passed/)
	assert.match(await page.textContent('[data-latency="shadowsocks"]'), /^\d+ ms$/)

	const config = await connectThrough(page)
	const byTag = Object.fromEntries(config.outbounds.map(outbound => [outbound.tag, outbound]))
	assert.equal(byTag.shadowsocks.detour, 'shadowtls-out')
	assert.equal(byTag.shadowsocks.server, undefined)
	assert.deepEqual(byTag.select.outbounds, ['shadowsocks'])
	assert.equal(byTag.select.default, 'shadowsocks')
	// The core dialled the shadowsocks node through its ShadowTLS detour.
	await page.click('[data-page="logs"]')
	const route = `127.0.0.1:${target.address().port} via shadowsocks`
	const lines = await waitForValue(async () => {
		await page.fill('#log-search', route)
		return page.$$eval('.log-row[title]', (rows, wanted) => rows.map(row => row.getAttribute('title'))
			.filter(title => title.includes(wanted)), route)
	}, rows => rows.length > 0, 'the request\'s route on the logs page')
	assert.ok(lines.every(line => line.endsWith(`${route} through shadowtls-out`)), lines.join('\n'))
	await page.fill('#log-search', '')
	assert.deepEqual(errors, [])
})
