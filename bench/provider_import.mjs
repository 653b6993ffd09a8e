// A Clash profile whose rule providers are the widely used published lists
// (a direct list of 120,000 names, a proxy list of 30,000, an address list
// of 6,000), beside the same profile with lists of a few dozen lines, both
// in the same run against the real headless client, its converter and core
// stand-ins and the loopback test endpoints: the import by URL through the
// page (download, conversion, the core's check, the save), the core's own
// check of the configuration the client then runs, and a connect with it.
// Each figure is the best of a few runs. Then the longest frame of the
// page while it imports a profile whose one rule provider holds 1,000,000
// names (13 MB, refused by its size), beside the longest frame of the small
// profile's import, and the page's script heap after it.
//   node --experimental-websocket bench/provider_import.mjs [--client path/to/quenmoor]

import { spawnSync } from 'node:child_process'
import { readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { parseArgs } from 'node:util'

const { values: options } = parseArgs({ options: { client: { type: 'string', default: 'build/src/quenmoor' } } })
process.env.QUENMOOR_CLIENT ??= path.resolve(options.client)

const {
	addSubscription, clientEnvironment, CONNECT_TIMEOUT_MS, freeLoopbackPort, IMPORT_TIMEOUT_MS, launchBrowser, screenshot,
	startClient, startEndpoints, STEP_TIMEOUT_MS, USERS_PROXY, Workspace, writeProxyValues,
} = await import('../web/e2e/support.mjs')
const { PUBLISHED_SIZES, publishedLists } = await import('../web/e2e/published-lists.mjs')

const RUNS = Math.max(1, Number(process.env.QUENMOOR_BENCH_IMPORT_RUNS ?? 3) || 3)
const PROFILE = path.resolve(import.meta.dirname, '../web/e2e/fixtures/real-world/clash-rule-providers-published.yaml')
const SMALL_SIZES = { direct: 60, proxy: 30, cncidr: 10 }
const CORE = path.join(path.dirname(process.env.QUENMOOR_CLIENT), 'velmora-core')

const workspace = new Workspace()
const lines = sizes => Object.values(sizes).reduce((sum, count) => sum + count, 0).toLocaleString('en-US')

async function title(page, expected) {
	await page.waitForFunction(text => document.querySelector('#connection-title')?.textContent?.trim() === text, expected,
		{ timeout: CONNECT_TIMEOUT_MS })
}

// One import, check and connect of the profile named by `file`.
async function measure(page, base, dataDir, name, file) {
	let started = performance.now()
	await addSubscription(page, name, `${base}/sub/${file}`, IMPORT_TIMEOUT_MS, workspace)
	await page.waitForSelector(`.notice:has-text("Using ${name}")`, { timeout: STEP_TIMEOUT_MS })
	const imported = performance.now() - started

	await page.click('[data-page="home"]')
	started = performance.now()
	await page.click('#connect-toggle')
	await title(page, 'Connected').catch(async error => {
		await screenshot(page, `bench-provider-import-${name}`)
		throw error
	})
	const connected = performance.now() - started

	started = performance.now()
	const check = spawnSync(CORE, ['check', '-c', path.join(dataDir, 'config.json')], { encoding: 'utf8' })
	const checked = performance.now() - started
	if (check.status !== 0) {
		throw new Error(`the core refused ${name}: ${check.stderr}`)
	}
	await page.click('#connect-toggle')
	await title(page, 'Not connected')
	return { imported, checked, connected }
}

function best(results) {
	return Object.fromEntries(['imported', 'checked', 'connected'].map(key => [key, Math.min(...results.map(result => result[key]))]))
}

// The longest gap between two frames of the page from the submit of the
// add dialog to its answer (it closes, or shows why it refused), the time
// to that answer, and the refusal.
async function importFrame(page, name, url) {
	await page.click('[data-page="sub"]')
	await page.click('#add-subscription-button')
	await page.fill('#add-subscription input[name="name"]', name)
	await page.fill('#add-subscription input[name="url"]', url)
	await page.evaluate(() => {
		const frames = { longest: 0, running: true }
		window.__frames = frames
		let last = performance.now()
		const tick = now => {
			frames.longest = Math.max(frames.longest, now - last)
			last = now
			if (frames.running) {
				requestAnimationFrame(tick)
			}
		}
		requestAnimationFrame(tick)
	})
	const started = performance.now()
	await page.click('#add-subscription button[type="submit"]')
	await page.waitForFunction(() => !document.querySelector('#add-subscription[open]')
		|| document.querySelector('#add-subscription [role="alert"]'), null, { timeout: IMPORT_TIMEOUT_MS, polling: 100 })
	const answered = performance.now() - started
	const result = await page.evaluate(() => {
		window.__frames.running = false
		return { longest: window.__frames.longest, refusal: document.querySelector('#add-subscription [role="alert"]')?.textContent.trim() ?? '' }
	})
	if (result.refusal !== '') {
		await page.click('#add-subscription button:has-text("Cancel")')
		await page.waitForSelector('#add-subscription[open]', { state: 'detached', timeout: STEP_TIMEOUT_MS })
	}
	return { ...result, answered }
}

// The page's script heap after a collection, in MiB.
async function heapMiB(page) {
	const cdp = await page.context().newCDPSession(page)
	await cdp.send('HeapProfiler.collectGarbage')
	await cdp.send('Performance.enable')
	const { metrics } = await cdp.send('Performance.getMetrics')
	await cdp.detach()
	return (metrics.find(metric => metric.name === 'JSHeapUsedSize')?.value ?? 0) / 1024 / 1024
}

const MILLION = 1_000_000

const format = figures => `import ${figures.imported.toFixed(0)} ms, core check ${figures.checked.toFixed(0)} ms, connect ${figures.connected.toFixed(0)} ms`

try {
	const fixtures = await workspace.dir('quenmoor-bench-fixtures-')
	const endpoints = await startEndpoints(workspace, fixtures)
	const base = endpoints.baseUrls.http
	const profile = (await readFile(PROFILE, 'utf8')).replaceAll('{{BASE}}', base)
	await writeFile(path.join(fixtures, 'large.yaml'), profile)
	await writeFile(path.join(fixtures, 'small.yaml'), profile.replaceAll('-published.', '-small.'))
	for (const [file, text] of [...Object.entries(publishedLists()), ...Object.entries(publishedLists(SMALL_SIZES, 'small'))]) {
		await writeFile(path.join(fixtures, file), text)
	}
	// The small profile with its direct list replaced by a million names.
	await writeFile(path.join(fixtures, 'million.yaml'), profile.replaceAll('-published.', '-small.')
		.replace('format: yaml', 'format: text').replace('direct-list-small.yaml', 'million-names.txt'))
	await writeFile(path.join(fixtures, 'million-names.txt'),
		Array.from({ length: MILLION }, (_, i) => `+.a${String(i).padStart(7, '0')}.c\n`).join(''))
	// The user's proxy values live in a file of their own, never the desktop's.
	const proxyFile = path.join(await workspace.dir('quenmoor-bench-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const environment = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile,
		QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	await writeFile(path.join(environment.dataDir, 'network-settings.json'),
		JSON.stringify({ proxyPort: await freeLoopbackPort(), allowLan: false }))
	const { url } = await startClient(workspace, environment.env)
	const browser = await launchBrowser(workspace)
	await browser.page.goto(url)
	const small = []
	const large = []
	for (let run = 1; run <= RUNS; run++) {
		small.push(await measure(browser.page, base, environment.dataDir, `Small ${run}`, 'small.yaml'))
		large.push(await measure(browser.page, base, environment.dataDir, `Large ${run}`, 'large.yaml'))
	}
	const smallFrame = await importFrame(browser.page, 'Small frames', `${base}/sub/small.yaml`)
	const heapBefore = await heapMiB(browser.page)
	const million = await importFrame(browser.page, 'Million', `${base}/sub/million.yaml`)
	const heapAfter = await heapMiB(browser.page)
	const s = best(small)
	const l = best(large)
	console.log(`provider import, small profile (${lines(SMALL_SIZES)} list lines): ${format(s)}`)
	console.log(`provider import, large profile (${lines(PUBLISHED_SIZES)} list lines): ${format(l)}`)
	console.log(`provider import, large / small: import ${(l.imported / s.imported).toFixed(1)}x, `
		+ `core check ${(l.checked / s.checked).toFixed(1)}x, connect ${(l.connected / s.connected).toFixed(1)}x`)
	console.log(`provider import longest frame: ${MILLION.toLocaleString('en-US')}-line provider ${million.longest.toFixed(0)} ms `
		+ `(answered in ${million.answered.toFixed(0)} ms: ${million.refusal || 'imported'}), small profile ${smallFrame.longest.toFixed(0)} ms `
		+ `(target: under 500 ms)`)
	console.log(`  page script heap: ${heapBefore.toFixed(0)} MiB before the ${MILLION.toLocaleString('en-US')}-line import, `
		+ `${heapAfter.toFixed(0)} MiB after it`)
	await browser.context.close()
} finally {
	await workspace.close()
}
