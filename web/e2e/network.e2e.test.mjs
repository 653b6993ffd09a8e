// The network page against the real headless client, its stand-in core and
// the test endpoints: the network check while connected, the speed test,
// the quality check of the selected node with its 28 service checks
// answered by scripted services, and a services check cancelled midway.
// The page's window has no WebRTC here (as in a web view without it), so
// nothing leaves the machine and the verdict must say the probe could not
// run.

import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { inflateSync } from 'node:zlib'
import { after, before, test } from 'node:test'

import {
	addSubscription,
	clientEnvironment,
	freeLoopbackPort,
	launchBrowser,
	screenshot,
	startClient,
	startEndpoints,
	STEP_TIMEOUT_MS,
	USERS_PROXY,
	Workspace,
	writeProxyValues,
	ONE_NODE_CLASH,
} from './support.mjs'

const CONNECT_TIMEOUT_MS = 60_000
const IMPORT_TIMEOUT_MS = 90_000
// Ten seconds of download and ten of upload, through a sanitizer build.
const SPEED_TIMEOUT_MS = 90_000
const SERVICES_TIMEOUT_MS = 120_000
const workspace = new Workspace()
let browser
let fixtures
// Where the client's save dialog answers (a test-only setting).
let reportDir
let reportFile

// The hosts the 28 services' checks ask for.
const SERVICE_HOSTS = [
	'api.openai.com', 'ios.chat.openai.com', 'claude.ai', 'gemini.google.com', 'copilot.microsoft.com', 'www.perplexity.ai',
	'www.meta.ai', 'www.netflix.com', 'disney.api.edge.bamgrid.com', 'www.disneyplus.com', 'www.youtube.com', 'www.primevideo.com',
	'www.max.com', 'www.paramountplus.com', 'www.peacocktv.com', 'id.hulu.jp', 'startup.core.indazn.com', 'api.abema.io',
	'ani.gamer.com.tw', 'api.bilibili.com', 'open.live.bbc.co.uk', 'www.iq.com', 'api.kktv.me', 'www.viu.com', 'www.mytvsuper.com',
	'www.spotify.com', 'www.tiktok.com', 'gspe1-ssl.ls.apple.com', 'en.wikipedia.org', 'www.reddit.com',
]

// Answers that give every service a verdict of its own.
function servicesScript() {
	const body = text => ({ body: text })
	const redirect = to => ({ status: 302, location: to })
	return {
		'api.openai.com': { '/compliance/cookie_requirements': body('{}') },
		'ios.chat.openai.com': { '/': body('ok') },
		'claude.ai': { '/': redirect('https://claude.ai/app-unavailable-in-region'), '/app-unavailable-in-region': body('sorry') },
		'gemini.google.com': { '/': body('45631641,null,true ,2,1,200,"SG"') },
		'copilot.microsoft.com': { '/': { status: 403 } },
		'www.perplexity.ai': { '/': body('Perplexity') },
		'www.meta.ai': { '/': body('KadabraRootContainer "code":"en_US"') },
		'www.netflix.com': { '/title/81280792': body('{"id":"US","countryName":"United States"}'), '/title/70143836': body('Oh no!') },
		'disney.api.edge.bamgrid.com': { '/devices': body('{}') },
		'www.disneyplus.com': { '/': body('{"countryCode":"BR","inSupportedLocation":false}') },
		'www.youtube.com': { '/premium': body('ad-free "INNERTUBE_CONTEXT_GL":"JP"') },
		'www.primevideo.com': { '/': body('"currentTerritory":"GB"') },
		'www.max.com': { '/': body('countryCode=gb') },
		'www.paramountplus.com': { '/': redirect('/intl/'), '/intl/': body('intl') },
		'www.peacocktv.com': { '/': body('home') },
		'id.hulu.jp': { '/': body('login') },
		'startup.core.indazn.com': { '/misl/v5/Startup': body('{"GeolocatedCountry":"FR","isAllowed":false}') },
		'api.abema.io': { '/v1/ip/check': body('{"isoCountryCode":"US"}') },
		'ani.gamer.com.tw': {
			'/ajax/getdeviceid.php': body('{"deviceid":"abc"}'), '/ajax/token.php': body('{"animeSn":1}'), '/': body('<div data-geo="TW">'),
		},
		'api.bilibili.com': { '/pgc/player/web/playurl': body('{"code":-10403}') },
		'open.live.bbc.co.uk': { '*': body('vs-hls-push-uk') },
		'www.iq.com': { '/': { body: 'home', headers: [['set-cookie', 'mod=ntw; path=/']] } },
		'api.kktv.me': { '/v3/ipcheck': body('{"country":"JP"}') },
		'www.viu.com': { '/': redirect('/ott/hk'), '/ott/hk': body('viu') },
		'www.mytvsuper.com': { '/api/auth/getSession/self/': body('{"country_code":"HK"}') },
		'www.spotify.com': { '/': redirect('/de-en/'), '/de-en/': body('spotify') },
		'www.tiktok.com': { '/': body('Just a moment') },
		'gspe1-ssl.ls.apple.com': { '/pep/gcc': body('US\n') },
		'en.wikipedia.org': { '/w/index.php': body('Wikipedia:Sandbox') },
		'www.reddit.com': { '/': { status: 403 } },
	}
}

// Every service answering only after a long wait: a run stays busy.
function slowScript() {
	return Object.fromEntries(SERVICE_HOSTS.map(host => [host, { '*': { status: 200, body: 'slow', delay_ms: 60_000 } }]))
}

async function script(answers) {
	const next = path.join(fixtures, 'services.json.next')
	await writeFile(next, JSON.stringify(answers))
	const { rename } = await import('node:fs/promises')
	await rename(next, path.join(fixtures, 'services.json'))
}

async function bothThemes(page, name) {
	for (const scheme of ['light', 'dark']) {
		await page.emulateMedia({ colorScheme: scheme })
		await page.waitForFunction(expected => document.documentElement.dataset.theme === expected, scheme)
		await screenshot(page, `${name}-${scheme}`)
	}
	await page.emulateMedia({ colorScheme: 'light' })
}

async function showSection(page, label) {
	await page.click('[data-page="network"]')
	await page.click(`#network-sections button:text-is("${label}")`)
}

before(async () => {
	fixtures = await workspace.dir('quenmoor-e2e-fixtures-')
	await writeFile(path.join(fixtures, 'clash.yaml'), ONE_NODE_CLASH)
	await script(servicesScript())
	const endpoints = await startEndpoints(workspace, fixtures)
	const proxyFile = path.join(await workspace.dir('quenmoor-e2e-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const proxyPort = await freeLoopbackPort()
	reportDir = path.join(await workspace.dir('quenmoor-e2e-report-'), 'out')
	reportFile = path.join(reportDir, 'Quenmoor-quality.png')
	await mkdir(reportDir)
	const { env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	// The cores (the connection's and the probe sessions') send the services'
	// names to the endpoints server, which answers them from the script.
	const behaviour = path.join(await workspace.dir('quenmoor-e2e-core-'), 'behaviour.json')
	const target = `127.0.0.1:${endpoints.ports.https['127.0.0.1']}`
	await writeFile(behaviour, JSON.stringify({ run: { hosts: Object.fromEntries(SERVICE_HOSTS.map(host => [host, target])) } }))
	env.QUENMOOR_CORE_BEHAVIOUR = behaviour
	const { url } = await startClient(workspace, env)
	browser = await launchBrowser(workspace)
	const { page } = browser
	// A web view without WebRTC; it also keeps the probe from asking a STUN
	// server outside this machine.
	await page.addInitScript(() => {
		delete window.RTCPeerConnection
		delete window.webkitRTCPeerConnection
	})
	await page.goto(url)
	await addSubscription(page, 'Daily', `${endpoints.baseUrls.https}/sub/clash.yaml`, IMPORT_TIMEOUT_MS, workspace)
	await page.click('[data-page="home"]')
	await page.click('#connect-toggle')
	await page.waitForFunction(() => document.querySelector('#connection-title')?.textContent?.trim() === 'Connected', null,
		{ timeout: CONNECT_TIMEOUT_MS })
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

test('the network check settles its four tiles and three verdicts while connected', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await showSection(page, 'Security')
	await page.click('#network-check-start')
	await page.waitForSelector('#network-check-time', { timeout: 60_000 })
	const tiles = await page.$$eval('[data-tile] strong', cells => cells.map(cell => cell.textContent.trim()))
	assert.equal(tiles.length, 4)
	assert.ok(!tiles.includes('Pending'), `tiles: ${tiles}`)
	assert.deepEqual(tiles.slice(0, 3), ['Reachable', 'Connected', 'Resolved'])
	// The exit address is masked, as on the quality tab, until asked for.
	assert.match(tiles[3], /^(?:\d+\.\*\*\*\.\*\*\*\.\d+|[\da-f]+:••••:••••) Show IP$/)
	await page.click('#security-exit-ip button')
	assert.match(await page.$eval('#security-exit-ip', cell => cell.firstChild.textContent.trim()), /^[\d.:[\]a-f]+$/)
	await page.click('#security-exit-ip button')
	const verdicts = Object.fromEntries(await page.$$eval('[data-privacy]', rows => rows.map(row => [
		row.dataset.privacy, row.lastElementChild.textContent.trim(),
	])))
	assert.equal(verdicts['dns-leak'], 'System proxy does not capture DNS')
	assert.equal(verdicts['webrtc-leak'], 'WebRTC is unavailable here')
	assert.notEqual(verdicts['ipv6-leak'], 'Not run yet')
	assert.equal(await page.$('#network-check-error'), null)
	await bothThemes(page, 'network-security')
	for (const size of [{ width: 980, height: 760 }, { width: 1280, height: 800 }]) {
		await page.setViewportSize(size)
		assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `wider than ${size.width}`)
	}
	await page.setViewportSize({ width: 980, height: 760 })
	assert.deepEqual(errors, [])
})

test('the speed test moves the gauge and shows a download and an upload figure', { timeout: SPEED_TIMEOUT_MS * 2 }, async () => {
	const { page, errors } = browser
	await showSection(page, 'Security')
	await page.click('#speed-test-open')
	await page.waitForSelector('#speed-test-dialog[open]')
	assert.match(await page.textContent('#speed-test-dialog'), /1 Gbps\s*1\.25 GB/)
	await page.click('#speed-start')
	await page.waitForSelector('#speed-test-dialog .gauge__fill', { timeout: SPEED_TIMEOUT_MS })
	await page.waitForFunction(() => /^\d/.test(document.querySelector('#speed-download')?.textContent?.trim() ?? ''), null,
		{ timeout: SPEED_TIMEOUT_MS })
	await page.waitForFunction(() => /^\d/.test(document.querySelector('#speed-upload')?.textContent?.trim() ?? '')
		&& document.querySelector('#speed-start')?.textContent?.trim() === 'Test again', null, { timeout: SPEED_TIMEOUT_MS })
	assert.ok(Number(await page.textContent('#speed-download')) > 0)
	assert.ok(Number(await page.textContent('#speed-upload')) > 0)
	await screenshot(page, 'network-speed-test')
	await page.keyboard.press('Escape')
	await page.waitForSelector('#speed-test-dialog[open]', { state: 'detached' })
	assert.deepEqual(errors, [])
})

test('the quality check scores the selected node, masks its exit address and settles the 28 services', { timeout: SERVICES_TIMEOUT_MS * 2 }, async () => {
	const { page, errors } = browser
	await showSection(page, 'Quality')
	await page.waitForFunction(() => document.querySelector('#quality-node')?.textContent?.trim() === 'Tokyo 01')
	await page.click('#quality-start')
	await page.waitForFunction(() => /^\d+\/100$/.test(document.querySelector('#quality-score')?.textContent?.trim() ?? ''), null,
		{ timeout: 60_000 })
	await page.waitForFunction(() => document.querySelector('#quality-start') !== null
		&& !document.querySelector('#quality-start').disabled, null, { timeout: 60_000 })
	assert.match(await page.textContent('#quality-latency'), /^\s*[\d.]+ ms\s*$/)
	const masked = (await page.textContent('#quality-exit-ip')).trim()
	assert.match(masked, /^\d+\.\*\*\*\.\*\*\*\.\d+$|^[0-9a-f]+:••••:••••$/)
	// The privacy panel reads the network check the run started.
	assert.equal(await page.$$eval('#quality-privacy li', rows => rows.length), 3)

	await page.click('#unlock-start')
	await page.waitForFunction(() => {
		const rows = [...document.querySelectorAll('[data-service]')]
		return rows.length === 28 && rows.every(row => row.dataset.status !== 'pending')
	}, null, { timeout: SERVICES_TIMEOUT_MS })
	const statuses = Object.fromEntries(await page.$$eval('[data-service]', rows => rows.map(row => [row.dataset.service, row.dataset.status])))
	assert.equal(statuses.netflix, 'available')
	assert.equal(statuses.disney, 'partial')
	assert.equal(statuses.claude, 'region_blocked')
	assert.equal(statuses.copilot, 'unreachable')
	assert.equal(statuses.tiktok, 'unknown')
	assert.match(await page.textContent('[data-service="netflix"]'), /Available\s*·\s*US/)
	await bothThemes(page, 'network-quality')
	await page.$eval('#unlock-check', card => card.scrollIntoView())
	await bothThemes(page, 'network-services')
	assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth))

	// The shown address is the full one; hidden again, the page keeps none of it.
	await page.click('#quality-ip-toggle')
	const full = (await page.textContent('#quality-exit-ip')).trim()
	assert.notEqual(full, masked)
	await page.click('#quality-ip-toggle')
	assert.ok(!(await page.textContent('#network-page, body')).includes(full), 'the full address stays off the page')
	assert.deepEqual(errors, [])
})

test('a running services check stops when cancelled', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await script(slowScript())
	await showSection(page, 'Quality')
	await page.click('#unlock-start')
	await page.waitForSelector('#unlock-cancel', { timeout: STEP_TIMEOUT_MS })
	await page.waitForSelector('.unlock__spin', { timeout: STEP_TIMEOUT_MS })
	await page.click('#unlock-cancel')
	await page.waitForSelector('#unlock-start:not([disabled])', { timeout: 30_000 })
	assert.equal(await page.$('.unlock__spin'), null)
	const pending = await page.$$eval('[data-service][data-status="pending"]', rows => rows.length)
	assert.equal(pending, 28, 'a restarted check drops the old results and a cancelled one publishes none')
	await new Promise(resolve => setTimeout(resolve, 2_000))
	assert.equal(await page.$$eval('[data-service][data-status="pending"]', rows => rows.length), 28)
	await script(servicesScript())
	assert.deepEqual(errors, [])
})

// The PNG's size from its header, after inflating its image data to the
// length that size needs (8-bit RGBA, one filter byte per row).
function decodePng(bytes) {
	assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
	let offset = 8
	let width = 0
	let height = 0
	const data = []
	while (offset < bytes.length) {
		const length = bytes.readUInt32BE(offset)
		const type = bytes.toString('latin1', offset + 4, offset + 8)
		const body = bytes.subarray(offset + 8, offset + 8 + length)
		if (type === 'IHDR') {
			width = body.readUInt32BE(0)
			height = body.readUInt32BE(4)
			assert.equal(body[8], 8, 'bit depth')
			assert.equal(body[9], 6, 'RGBA')
		} else if (type === 'IDAT') {
			data.push(body)
		}
		offset += 12 + length
	}
	assert.equal(inflateSync(Buffer.concat(data)).length, height * (1 + width * 4))
	return { width, height }
}

// In a browser page the client's save dialog is not at hand (it would open,
// if at all, on a desktop the person at the browser may not see): the
// report arrives as the browser's own download.
test('the exported report is a browser download: a PNG of the drawn size without the full address', { timeout: 120_000 }, async () => {
	const { page, errors } = browser
	await showSection(page, 'Quality')
	await page.click('#quality-ip-toggle')
	const full = (await page.textContent('#quality-exit-ip')).trim()
	await page.click('#quality-ip-toggle')
	const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60_000 }), page.click('#quality-export')])
	assert.equal(download.suggestedFilename(), 'Quenmoor-quality.png')
	await page.waitForFunction(() => document.querySelector('#quality-export-status')?.textContent?.trim() === 'Report saved (IP masked)',
		null, { timeout: 60_000 })
	await download.saveAs(reportFile)
	const saved = await readFile(reportFile)
	const size = decodePng(saved)
	const drawn = await page.$eval('#quality-export-status', element => ({
		width: Number(element.dataset.width), height: Number(element.dataset.height),
	}))
	assert.deepEqual(size, drawn)
	assert.equal(size.width, 1600)
	assert.ok(!saved.includes(Buffer.from(full)), 'no text chunk carries the address')
	assert.ok(!(await page.textContent('body')).includes(full), 'the page shows the address masked only')
	assert.deepEqual(errors, [])
})
