// Documents as users bring them, each imported by URL through the page with
// the real headless client, its converter and core stand-ins: sing-box's
// own fake-IP example keeps sending private and Chinese destinations
// direct, a sing-box client without outbound tags and with comments keeps
// its shape, a provider override for TLS nodes leaves the others alone, a
// rule provider that answers 404 is named with its address, one larger
// than a subscription may be imports, and so do the published lists of
// 120,000 names and more, each as one rule set the core routes by. A
// profile for clients of the INI kind with rule options for name lookups,
// the built-in LAN set and a group chosen by the Wi-Fi joined, a sing-box
// document with a DNS rule that cannot be kept, one with a DNS rule for one
// outbound and a Clash file of two YAML documents, import without what they
// cannot carry and say so; a rule that cannot be carried at all is refused
// in the page's language, the profile's names as written. Every
// document that imports passes the core's check on the way in and then
// connects.

import assert from 'node:assert/strict'
import { readdir, readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	chooseLanguage,
	addSubscription, clientEnvironment, CONNECT_TIMEOUT_MS, freeLoopbackPort, IMPORT_TIMEOUT_MS, launchBrowser,
	screenshot, startClient, startEndpoints, STEP_TIMEOUT_MS, Workspace, writeProxyValues, USERS_PROXY,
	storedSubscriptions,
} from './support.mjs'
import { PUBLISHED_ADDRESS, PUBLISHED_SIZES as PUBLISHED, publishedLists } from './published-lists.mjs'

const TEST_TIMEOUT_MS = 180_000
const FIXTURES = path.join(import.meta.dirname, 'fixtures', 'real-world')
// The large list's entries, in the payload form domain lists are published
// in; about 2.4 MB, over a subscription's 2 MiB.
const LARGE_LIST_ENTRIES = 75_000
// Names the stand-in core dials at a loopback source instead: one the large
// list sends direct, one it does not.
const LISTED_HOST = 'www.site-000123.example.org'
const UNLISTED_HOST = 'www.elsewhere.example.net'
// A name of each published list that the stand-in core dials at the
// loopback source.
const PUBLISHED_DIRECT_HOST = 'img.site119999.test'
const PUBLISHED_PROXY_HOST = 'www.far00042.test'
const workspace = new Workspace()
const downloads = []
let browser
let endpoints
let dataDir
let proxyPort
let source
let addressSource
let addressPort

function largeDomainList() {
	const lines = ['payload:']
	for (let i = 0; i < LARGE_LIST_ENTRIES; i++) {
		lines.push(`  - '+.site-${String(i).padStart(6, '0')}.example.org'`)
	}
	return `${lines.join('\n')}\n`
}

const nodeNames = page => page.$$eval('.node-card[data-node]', cards => cards.map(card => card.getAttribute('data-node')))

async function storedProfile(name) {
	const list = (await storedSubscriptions(dataDir))
	const record = list.find(item => item.name === name)
	assert.ok(record, `no stored record ${name}`)
	return JSON.parse(record.raw)
}

async function waitForTitle(page, title) {
	await page.waitForFunction(expected => document.querySelector('#connection-title')?.textContent?.trim() === expected, title,
		{ timeout: CONNECT_TIMEOUT_MS })
}

// Imports `file` by URL and reads its notice, then shows the nodes page;
// answers the node names.
async function importFixture(page, name, file) {
	await addSubscription(page, name, `${endpoints.baseUrls.http}/sub/${file}`, IMPORT_TIMEOUT_MS, workspace)
	// The notice of the import names the profile now in use.
	await page.waitForSelector(`.notice:has-text("Using ${name}")`, { timeout: STEP_TIMEOUT_MS })
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node]')
	return nodeNames(page)
}

// Imports `file` by URL and answers the text of the notice that holds
// `part`: what the import changed or left out.
async function importNotice(page, name, file, part) {
	await addSubscription(page, name, `${endpoints.baseUrls.http}/sub/${file}`, IMPORT_TIMEOUT_MS, workspace)
	const notice = page.locator('.notice').filter({ hasText: part })
	await notice.waitFor({ timeout: STEP_TIMEOUT_MS })
	return (await notice.textContent()).trim()
}

// Connects with the active subscription and disconnects again.
async function connectPass(page, name) {
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected')
	await screenshot(page, `import-rules-${name}-connected`)
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected')
}

// Submits `file` by URL and answers the refusal the dialog shows; the dialog
// is closed again.
// is closed again. `look(alert)` sees the open dialog first.
async function refusalOf(page, name, file, look = async () => undefined) {
	await page.click('[data-page="sub"]')
	await page.click('#add-subscription-button')
	await page.fill('#add-subscription input[name="name"]', name)
	await page.fill('#add-subscription input[name="url"]', `${endpoints.baseUrls.http}/sub/${file}`)
	await page.click('#add-subscription button[type="submit"]')
	const alert = await page.waitForSelector('#add-subscription [role="alert"]', { timeout: IMPORT_TIMEOUT_MS })
	const text = (await alert.textContent())?.trim() ?? ''
	await look(alert)
	await page.click('#add-subscription .add-form__buttons > :first-child')
	await page.waitForSelector('#add-subscription[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	return text
}

const table = locale => readFile(path.join(import.meta.dirname, '..', 'src', 'i18n', 'lang', `${locale}.json`), 'utf8').then(JSON.parse)

// The interface language is a client setting, chosen on the settings page.
async function useLanguage(page, locale) {
	await chooseLanguage(page, locale, dataDir, (await table(locale))['nav.overview'])
}

// The refusal stays inside the dialog and the dialog inside the window.
async function assertFits(page, alert, what) {
	const layout = await alert.evaluate(element => {
		const box = element.getBoundingClientRect()
		const dialog = element.closest('dialog')?.getBoundingClientRect() ?? box
		return {
			scrollWidth: document.documentElement.scrollWidth,
			innerWidth,
			inside: box.left >= dialog.left && box.right <= dialog.right && dialog.left >= 0 && dialog.right <= innerWidth,
		}
	})
	assert.ok(layout.scrollWidth <= layout.innerWidth && layout.inside, `${what}: ${JSON.stringify(layout)}`)
}

// A download that never finishes on its own, so that its row stays on the
// connections page.
function startSource(address = '127.0.0.1') {
	const server = createServer((request, response) => {
		response.writeHead(200, { 'content-type': 'application/octet-stream' })
		const feed = setInterval(() => response.write(Buffer.alloc(1024, 120)), 100)
		response.on('close', () => clearInterval(feed))
	})
	return new Promise(resolve => server.listen(0, address, () => resolve({ server, port: server.address().port })))
}

function download(host) {
	const socket = connect(proxyPort, '127.0.0.1', () => {
		socket.write(`GET http://${host}/list.bin HTTP/1.1\r\nHost: ${host}\r\n\r\n`)
	})
	socket.on('error', () => undefined)
	downloads.push(socket)
}

async function chainOf(page, host) {
	const row = `.connection-row:has(.connection-row__host:has-text("${host}"))`
	return (await page.textContent(`${row} .connection-row__chain`, { timeout: STEP_TIMEOUT_MS }))?.trim()
}

// Connects, downloads from each host (a name, or an address with its port)
// through the proxy port, answers the chain the connections page shows for
// each, and disconnects again.
async function chainsWhenConnected(page, hosts, shot) {
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Connected')
	for (const host of hosts) {
		download(host)
	}
	await page.click('[data-page="connections"]')
	await page.click('#connections-view button:has-text("Connections")')
	const chains = {}
	for (const host of hosts) {
		chains[host] = await chainOf(page, host)
	}
	await screenshot(page, shot)
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await waitForTitle(page, 'Not connected')
	return chains
}

function logicalOr(rule) {
	return rule?.type === 'logical' && rule.mode === 'or' ? rule.rules : undefined
}

before(async () => {
	const fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	endpoints = await startEndpoints(workspace, fixtures)
	for (const file of await readdir(FIXTURES)) {
		const text = await readFile(path.join(FIXTURES, file), 'utf8')
		await writeFile(path.join(fixtures, file), text.replaceAll('{{BASE}}', endpoints.baseUrls.http))
	}
	await writeFile(path.join(fixtures, 'direct-list-large.yaml'), largeDomainList())
	for (const [file, text] of Object.entries(publishedLists())) {
		await writeFile(path.join(fixtures, file), text)
	}
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	proxyPort = await freeLoopbackPort()
	const started = await startSource()
	source = started.server
	const sourcePort = started.port
	;({ server: addressSource, port: addressPort } = await startSource(PUBLISHED_ADDRESS))
	const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
	await writeFile(behaviour, JSON.stringify({
		run: {
			hosts: Object.fromEntries([LISTED_HOST, UNLISTED_HOST, PUBLISHED_DIRECT_HOST, PUBLISHED_PROXY_HOST]
				.map(host => [host, `127.0.0.1:${sourcePort}`])),
		},
	}))
	const environment = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	dataDir = environment.dataDir
	// Set after the fact: the shared environment drops any inherited knobs.
	environment.env.QUENMOOR_CORE_BEHAVIOUR = behaviour
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const { url } = await startClient(workspace, environment.env)
	browser = await launchBrowser(workspace)
	await browser.page.goto(url)
})

after(async () => {
	await browser?.context.close()
	for (const socket of downloads) {
		socket.destroy()
	}
	for (const server of [source, addressSource]) {
		server?.closeAllConnections()
		await new Promise(resolve => server ? server.close(resolve) : resolve())
	}
	await workspace.close()
})

test('sing-box\'s fake-IP example imports with its direct rule reading as sing-box reads it', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	assert.deepEqual(await importFixture(page, 'Fake IP', 'singbox-fakeip.json'), ['Tokyo 01', 'Osaka 02'])
	const profile = await storedProfile('Fake IP')
	const tagOf = name => profile.route.rule_set.find(entry => entry.url.endsWith(`/${name}.srs`))?.tag
	// One OR over the name and both address matchers, not an AND of them.
	const direct = profile.route.rules.find(rule => rule.outbound === 'direct')
	assert.deepEqual(logicalOr(direct), [
		{ rule_set: [tagOf('geosite-cn')] },
		{ ip_is_private: true },
		{ rule_set: [tagOf('geoip-cn')] },
	])
	// A standard name with "!" inside is a rule set of its own.
	assert.ok(tagOf('geosite-geolocation-!cn'))
	assert.deepEqual(profile.route.rules.find(rule => rule.outbound === 'Tokyo 01'), { rule_set: [tagOf('geosite-geolocation-!cn')], outbound: 'Tokyo 01' })
	await connectPass(page, 'fake-ip')
	assert.deepEqual(errors, [])
})

test('a sing-box client with untagged outbounds and comments keeps its shape', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	assert.deepEqual(await importFixture(page, 'Untagged', 'singbox-untagged.jsonc'), ['shadowsocks', 'trojan'])
	const profile = await storedProfile('Untagged')
	assert.deepEqual(profile.inbounds, [{ type: 'mixed', listen: '127.0.0.1', listen_port: 2080 }])
	assert.deepEqual(profile.log, { level: 'info' })
	assert.deepEqual(profile.outbounds.map(outbound => outbound.tag), ['shadowsocks', 'trojan', 'direct', 'select'])
	assert.equal(profile.outbounds[1].tls.server_name, 'localhost')
	assert.equal(profile.route.rule_set[0].url, 'https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-category-ads-all.srs')
	await connectPass(page, 'untagged')
	assert.deepEqual(errors, [])
})

test('a provider override for TLS nodes leaves the nodes without TLS as they are', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	assert.deepEqual(await importFixture(page, 'Providers', 'clash-provider-override.yaml'),
		['YAML Trojan', 'YAML SS', '[p1] Trojan TLS', '[p1] SS Plain', '[p1] VLESS Plain'])
	const profile = await storedProfile('Providers')
	const byTag = tag => profile.outbounds.find(outbound => outbound.tag === tag)
	assert.equal(byTag('[p1] Trojan TLS').tls.insecure, true)
	assert.equal(byTag('YAML Trojan').tls.insecure, true)
	assert.equal(byTag('YAML Trojan').tls.server_name, 'localhost')
	for (const plain of ['[p1] SS Plain', '[p1] VLESS Plain', 'YAML SS']) {
		assert.equal(byTag(plain).tls, undefined, plain)
	}
	await connectPass(page, 'providers')
	assert.deepEqual(errors, [])
})

test('a rule provider that answers 404 is named with its address', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const listUrl = `${endpoints.baseUrls.http}/provider/reject-list-moved.yaml`
	const refusal = await refusalOf(page, 'Moved list', 'clash-rule-provider-404.yaml')
	assert.equal(refusal, `The rule provider "reject" answered HTTP 404 Not Found at ${listUrl}. The previous profile was not replaced.`)
	assert.equal(await page.$('[data-subscription="Moved list"]'), null)

	// In Chinese too, at both sizes and in both themes.
	const zh = await table('zh-CN')
	await useLanguage(page, 'zh-CN')
	for (const size of [{ width: 980, height: 760 }, { width: 1280, height: 800 }]) {
		await page.setViewportSize(size)
		for (const scheme of ['light', 'dark']) {
			await page.emulateMedia({ colorScheme: scheme })
			const text = await refusalOf(page, 'Moved list', 'clash-rule-provider-404.yaml', async alert => {
				await assertFits(page, alert, `the refusal at ${size.width} px, ${scheme}`)
				await screenshot(page, `import-rules-refused-zh-${size.width}-${scheme}`)
			})
			assert.equal(text, zh['error.providerHttpStatus'].replace('{kind}', zh['subscriptions.ruleProvider'])
				.replace('{name}', 'reject').replace('{url}', listUrl).replace('{status}', '404 Not Found'))
		}
	}
	await page.setViewportSize({ width: 980, height: 760 })
	await page.emulateMedia({ colorScheme: 'light' })
	await useLanguage(page, 'en')
	assert.deepEqual(errors, [])
})

test('a refused rule reads whole in German, the profile\'s own names as written', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const de = await table('de')
	await useLanguage(page, 'de')
	const refusal = (detail, values) => de['error.subscriptionRuleUnsupported']
		.replace('{detail}', Object.entries(values).reduce((text, [name, value]) => text.replace(`{${name}}`, value), de[detail]))
	const undefinedSet = await refusalOf(page, 'Streaming', 'clash-rule-set-undefined.yaml')
	assert.equal(undefinedSet, refusal('subscriptions.refusalRuleProvider', { name: 'streaming' }))
	assert.match(undefinedSet, /Regelanbieter, den es nicht gibt: streaming\./)
	const logical = await refusalOf(page, 'Address rule', 'clash-logical-address.yaml')
	assert.equal(logical, refusal('subscriptions.refusalLogicalNeedsNoResolve', {}))
	assert.match(logical, /logische Regeln nach Ziel-IP brauchen ausdrücklich no-resolve/)
	for (const text of [undefinedSet, logical]) {
		assert.doesNotMatch(text, /subscriptions\.|[{}]|rule provider|destination|require|Cannot carry/)
	}
	await useLanguage(page, 'en')
	assert.equal(await refusalOf(page, 'Streaming', 'clash-rule-set-undefined.yaml'),
		'Cannot carry over this part of the subscription: rule provider: streaming. Ask your provider for the same nodes as a link list '
		+ 'or as a full profile, or import a copy without this part. The previous profile was not replaced.')
	assert.equal(await page.$('[data-subscription="Streaming"]'), null)
	assert.deepEqual(errors, [])
})

test('a rule provider larger than a subscription may be imports and connects', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	assert.deepEqual(await importFixture(page, 'Large list', 'clash-rule-provider-large.yaml'), ['Tokyo 01', 'Osaka 02'])
	const profile = await storedProfile('Large list')
	const [direct, match] = profile.route.rules
	assert.deepEqual(direct, { rule_set: ['direct'], outbound: 'direct' })
	assert.equal(profile.route.rule_set[0].rules[0].domain_suffix.length, LARGE_LIST_ENTRIES)
	assert.deepEqual(match, { outbound: 'Proxy' })

	// The core routes a listed name direct and any other through the node.
	const chains = await chainsWhenConnected(page, [LISTED_HOST, UNLISTED_HOST], 'import-rules-large-list-routed')
	assert.equal(chains[LISTED_HOST], 'Direct')
	assert.match(chains[UNLISTED_HOST], /^Tokyo 01 \/ Proxy/)
	assert.deepEqual(errors, [])
})

test('the published lists of 120,000 names and more import as rule sets the core routes by', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	assert.deepEqual(await importFixture(page, 'Published lists', 'clash-rule-providers-published.yaml'), ['Tokyo 01', 'Osaka 02'])
	// The notices name the profile in use, and nothing of the document was left out.
	const notices = await page.$$eval('.notice', items => items.map(item => item.textContent?.trim() ?? ''))
	assert.ok(notices.some(text => text.includes('Using Published lists')), JSON.stringify(notices))
	assert.ok(!notices.some(text => text.includes('left out')), JSON.stringify(notices))
	const profile = await storedProfile('Published lists')
	assert.deepEqual(profile.route.rules, [
		{ rule_set: ['proxy'], outbound: 'Proxy' },
		{ rule_set: ['direct'], outbound: 'direct' },
		{ rule_set: ['cncidr'], outbound: 'direct' },
		{ outbound: 'Final' },
	])
	const listed = Object.fromEntries(profile.route.rule_set.map(({ tag, type, rules: [rule] }) =>
		[tag, `${type} ${Object.entries(rule).map(([field, values]) => `${field} ${values.length}`).join(', ')}`]))
	assert.deepEqual(listed, {
		proxy: `inline domain_suffix ${PUBLISHED.proxy}`,
		direct: `inline domain_suffix ${PUBLISHED.direct}`,
		cncidr: `inline ip_cidr ${PUBLISHED.cncidr}`,
	})

	const address = `${PUBLISHED_ADDRESS}:${addressPort}`
	const chains = await chainsWhenConnected(page, [PUBLISHED_DIRECT_HOST, PUBLISHED_PROXY_HOST, address, UNLISTED_HOST],
		'import-rules-published-lists-routed')
	assert.equal(chains[PUBLISHED_DIRECT_HOST], 'Direct')
	assert.equal(chains[address], 'Direct')
	assert.match(chains[PUBLISHED_PROXY_HOST], /^Tokyo 01 \/ Proxy/)
	assert.match(chains[UNLISTED_HOST], /^Osaka 02 \/ Final/)
	// The rules view lists the subscription's rules, one a list, not the lists' lines.
	await page.click('[data-page="connections"]')
	await page.click('#connections-view button:has-text("Rules")')
	await page.waitForSelector('.rules tbody tr', { timeout: STEP_TIMEOUT_MS })
	const rows = await page.$$eval('.rules tbody tr', items => items.map(row => [...row.querySelectorAll('td')].map(cell => cell.textContent.trim())))
	assert.deepEqual(rows.map(([, content, target]) => `${target} ${content.includes('rule_set') ? content : ''}`), [
		'Proxy {"rule_set":["proxy"]}', 'Direct {"rule_set":["direct"]}', 'Direct {"rule_set":["cncidr"]}', 'Final ', 'Osaka 02 ',
	])
	await screenshot(page, 'import-rules-published-rules-view')
	assert.deepEqual(errors, [])
})

test('an INI-style profile keeps its rules without their lookup options and reads its LAN set, in German too', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	await useLanguage(page, 'de')
	const notice = await importNotice(page, 'Surge', 'client-profile-surge.conf', '🏠 Home (Typ ssid)')
	// Lines, options and reasons in German, the profile's own names as written.
	for (const named of ['4 Einstellungen eines anderen Programms wurden ausgelassen, da Quenmoor eigene verwendet: [General] (4).',
		'Zeile 23: Regeloption force-remote-dns', 'Zeile 24: Regeloption force-remote-dns', 'Zeile 28: Regeloption dns-failed',
		'Keine Regel leitet dorthin.']) {
		assert.ok(notice.includes(named), `the notice names "${named}": ${notice}`)
	}
	assert.doesNotMatch(notice, /subscriptions\.|[{}]|\blines? \d|rule option|\(type /)
	// The notice of the subscription now in use may still be leaving.
	const fits = await page.locator('.notice').filter({ hasText: '🏠 Home (Typ ssid)' }).evaluate(element => element.getBoundingClientRect().right <= window.innerWidth
		&& document.documentElement.scrollWidth <= window.innerWidth)
	assert.ok(fits, 'the notice fits the window')
	await screenshot(page, 'import-rules-left-out-de')
	await useLanguage(page, 'en')

	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node]')
	assert.deepEqual(await nodeNames(page), ['🇭🇰 HK Trojan', '🇯🇵 JP SS'])
	const profile = await storedProfile('Surge')
	assert.deepEqual(profile.outbounds.find(outbound => outbound.tag === '🚀 Proxy').outbounds,
		['♻️ Auto', '🇭🇰 HK Trojan', '🇯🇵 JP SS', 'direct'])
	assert.deepEqual(profile.route.rules.filter(rule => rule.action !== 'resolve'), [
		{ domain_suffix: ['google.com'], outbound: '🚀 Proxy' },
		{ domain_keyword: ['youtube'], outbound: '🚀 Proxy' },
		{ domain_suffix: ['apple.com'], outbound: 'direct' },
		{ ip_is_private: true, outbound: 'direct' },
		{ ip_cidr: ['91.108.4.0/22'], outbound: '🚀 Proxy' },
		{ outbound: '🚀 Proxy' },
	])
	await connectPass(page, 'surge')
	assert.deepEqual(errors, [])
})

test('a sing-box document imports without the DNS rule it cannot keep, naming it', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const notice = await importNotice(page, 'Route options', 'singbox-route-options.json', 'could not be kept')
	assert.equal(notice, 'One DNS rule of this subscription could not be kept and was left out: '
		+ '{"rule_set":"geosite-category-ads-all","server":"block","action":"route-options","disable_cache":true}.')
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node]')
	assert.deepEqual(await nodeNames(page), ['Tokyo 01', 'Osaka 02'])
	const profile = await storedProfile('Route options')
	assert.deepEqual(profile.dns.rules, [{ domain_suffix: ['.cn'], server: 'local' }])
	assert.deepEqual(profile.dns.servers.map(server => server.tag), ['google', 'local'])
	await connectPass(page, 'route-options')
	assert.deepEqual(errors, [])
})

test('a DNS rule for one outbound and the YAML documents after the first are named, not dropped silently', { timeout: TEST_TIMEOUT_MS }, async () => {
	const { page, errors } = browser
	const dns = await importNotice(page, 'DNS outbound', 'singbox-dns-outbound.json', 'could not be kept')
	assert.equal(dns, 'One DNS rule of this subscription could not be kept and was left out: {"outbound":"PROXY","server":"dns_proxy"}.')
	const profile = await storedProfile('DNS outbound')
	assert.deepEqual(profile.dns.rules, [{ domain_suffix: ['.cn'], server: 'dns_direct' }])
	await connectPass(page, 'dns-outbound')

	const documents = await importNotice(page, 'Two documents', 'clash-two-documents.yaml', 'YAML document')
	assert.equal(documents, 'The subscription file holds one more YAML document after the first; only the first is read, so that one was left out.')
	await page.click('[data-page="nodes"]')
	await page.waitForSelector('.node-card[data-node]')
	assert.deepEqual(await nodeNames(page), ['🇭🇰 HK 01', '🇯🇵 JP 01'])
	assert.deepEqual(errors, [])
})
