// Front-end benchmarks in Debian's Chromium against the built pages, with
// a stand-in host inside the page (the WebKit message handler the desktop
// window provides): the first paint of the overview (cold and warm), one
// refresh of the connections page with 10,000 connections, and scrolling
// the logs page after a read of 100,000 lines, and the longest frame of the
// page while it imports documents of 2 MiB built to keep a YAML parser busy.
// Each prints its figure beside a reference measured in the same run (a
// blank page; 100 connections; 20 lines; a small valid import) and the
// ratio. Usage: node bench/web_pages.mjs
// [--paint-only|--imports-only] DIST (the folder `vite build` wrote, default build/web/dist).

import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import path from 'node:path'
import { createRequire } from 'node:module'

const require = createRequire(path.resolve(import.meta.dirname, '../web/package.json'))
const { chromium } = require('playwright-core')

const args = process.argv.slice(2)
// --paint-only: only the first-paint figures (QUENMOOR_BENCH_COLD_RUNS cold
// runs, default 5).
const PAINT_ONLY = args.includes('--paint-only')
// --imports-only: only the import figures.
const IMPORTS_ONLY = args.includes('--imports-only')
const COLD_RUNS = Math.max(1, Number(process.env.QUENMOOR_BENCH_COLD_RUNS ?? 5) || 5)
const DIST = path.resolve(args.find(arg => !arg.startsWith('--')) ?? path.resolve(import.meta.dirname, '../build/web/dist'))
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml' }

function serve() {
	const server = createServer(async (request, response) => {
		const name = decodeURIComponent(new URL(request.url, 'http://x').pathname)
		const file = path.join(DIST, name === '/' ? 'index.html' : name)
		if (name === '/blank.html') {
			response.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' }).end('<!doctype html><title>blank</title><p>blank</p>')
			return
		}
		if (!file.startsWith(DIST)) {
			response.writeHead(404).end()
			return
		}
		try {
			const body = await readFile(file)
			// As the client's page server answers: nothing is kept by the cache.
			response.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' }).end(body)
		} catch {
			response.writeHead(404).end()
		}
	})
	return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)))
}

// Runs in the page before its scripts: answers the bridge's calls from
// `window.__bench`, records when the answer of a watched command is handed
// back, how long the page takes to decode that answer's text, and when the
// DOM next changes.
function standInHost() {
	const bench = {
		connections: [],
		listedAt: 0,
		logs: [],
		calls: 0,
		marks: [],
		watching: false,
		documents: {},
		revision: 0,
	}
	window.__bench = bench
	// The decode of the watched answer, told apart from the page's own work.
	const parse = JSON.parse
	JSON.parse = function (text, reviver) {
		const mark = bench.marks.at(-1)
		if (mark && mark.text === text) {
			const start = performance.now()
			const value = parse.call(JSON, text, reviver)
			mark.decode = performance.now() - start
			mark.text = undefined
			return value
		}
		return parse.call(JSON, text, reviver)
	}
	const answers = {
		// Connected, unless the page is the import figures' (an import while
		// connected asks first).
		connection_state: () => ({ phase: window.__benchImports ? 'IDLE' : 'CONNECTED', message: '', logs: [] }),
		// Every read is a new revision in which every connection grew. As
		// the client does, rows the page holds (listed at or before the
		// revision it sends) come short.
		list_connections: args => {
			bench.calls++
			const revision = bench.calls
			const known = args?.session === 1 && args.revision <= revision ? args.revision : undefined
			const short = known !== undefined && bench.listedAt <= known
			return {
				session: 1, revision, running: true, uploadTotal: 0, downloadTotal: 0, closed: [],
				active: bench.connections.map(row => {
					const download = row.download + bench.calls * 1000
					return short ? [row.id, row.upload, download, 0, bench.calls] : { ...row, download, downloadSpeed: bench.calls }
				}),
			}
		},
		read_logs: () => bench.logs,
		set_connection_watch: () => null,
		connection_traffic: () => ({ uploadTotal: 0, downloadTotal: 0, session: 1, running: true, uploadSpeed: 0, downloadSpeed: 0, history: [] }),
		load_subscriptions: () => ({ revision: bench.revision, data: '[]', active: null, storedAt: null }),
		// The add dialog's import: the document the bench put under the
		// URL; every Clash proxy converted to a shadowsocks node.
		fetch_subscription_details: args => ({ raw: bench.documents[args.url] ?? '', userinfo: null }),
		convert_subscription: args => JSON.stringify({
			outbounds: JSON.parse(args.raw).proxies.map((proxy, index) => ({
				type: 'shadowsocks', tag: proxy.name, server: '127.0.0.1', server_port: 1000 + index, method: 'aes-128-gcm', password: 'p',
			})),
		}),
		// Every node is one the core runs.
		check_subscription_nodes: () => [],
		validate_subscription: () => null,
		save_subscriptions: () => ({ revision: ++bench.revision }),
		activate_subscription: () => ({ revision: ++bench.revision }),
		save_profile: () => ({ revision: ++bench.revision }),
		get_client_setting: () => null,
		set_client_setting: () => null,
		load_network_settings: () => ({ proxyPort: 2080, allowLan: false }),
		inspect_proxy_port: () => null,
	}
	// First paint: when the shell first shows something (the first paint
	// Chromium reports) and when the overview's title first holds its text,
	// each taken at the frame after it (two animation frames: the one that
	// lays it out, then the one after its paint).
	bench.paint = {}
	// The title's time is also told on the console, where the harness waits
	// for it: polling from the harness would put a script of its own into
	// the page while the page is still starting.
	const afterFrame = key => requestAnimationFrame(() => requestAnimationFrame(() => {
		if (bench.paint[key] === undefined) {
			bench.paint[key] = performance.now()
			performance.mark(`bench:paint:${key}`)
			console.debug(`bench:paint:${key}`)
		}
	}))
	new MutationObserver(() => {
		if (bench.paint.titleSeen === undefined && document.getElementById('connection-title')?.textContent.trim()) {
			bench.paint.titleSeen = performance.now()
			afterFrame('title')
		}
	}).observe(document, { subtree: true, childList: true, characterData: true })
	new MutationObserver(() => {
		if (bench.watching && bench.marks.length > 0 && bench.marks.at(-1).end === undefined) {
			bench.marks.at(-1).end = performance.now()
		}
	}).observe(document, { subtree: true, childList: true, characterData: true, attributes: true })
	window.webkit = {
		messageHandlers: {
			ipc: {
				postMessage: async message => {
					const request = JSON.parse(message)
					const answer = answers[request.cmd]
					if (!answer) {
						return JSON.stringify({ id: request.id, ok: false, error: `Command ${request.cmd} not found` })
					}
					const text = JSON.stringify({ id: request.id, ok: true, value: answer(request.args) })
					if (request.cmd === 'list_connections' && bench.watching) {
						bench.marks.push({ start: performance.now(), text })
					}
					return text
				},
			},
		},
	}
}

function connections(count) {
	return Array.from({ length: count }, (_, i) => ({
		id: `c${i}`,
		metadata: {
			network: 'tcp', type: 'HTTP', sourceIP: '127.0.0.1', sourcePort: String(40000 + (i % 20000)),
			destinationIP: '127.0.0.1', destinationPort: '443', host: `host${i}.example.test`, processPath: `/usr/bin/app${i % 50}`,
		},
		upload: i, download: i * 10, start: '2026-01-01T00:00:00.000000Z', chains: ['Tokyo 01', 'select'], rule: 'final', rulePayload: '',
		uploadSpeed: 0, downloadSpeed: 0,
	}))
}

function logLines(count) {
	return Array.from({ length: count }, (_, i) =>
		`2026-01-01 00:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}  INFO[${i}] inbound/mixed[mixed-in]: connection ${i} to https://host${i}.example.test/sub/secret${i}?token=t${i}`)
}

// Page load to the overview's title and to the first paint, in a fresh
// browser context (cold: nothing compiled or kept yet) and then over
// `rounds` reloads of the same page (warm); beside them a blank page's load
// in the same browser.
async function paintTimes(page, url) {
	const titled = page.waitForEvent('console', { predicate: message => message.text() === 'bench:paint:title', timeout: 30_000 })
	await page.goto(url)
	await titled
	return page.evaluate(() => {
		// When each script the overview needs had arrived: what is left of
		// the time to the title after the last of them is their parse and run.
		// Scripts asked for after the title (what the page loads once it is
		// shown) do not count.
		const scripts = performance.getEntriesByType('resource')
			.filter(entry => entry.name.endsWith('.js') && entry.startTime < window.__bench.paint.title)
		return {
			title: window.__bench.paint.title,
			first: performance.getEntriesByType('paint').find(entry => entry.name === 'first-paint')?.startTime ?? Number.NaN,
			scriptsLoaded: Math.max(0, ...scripts.map(entry => entry.responseEnd)),
			scriptCount: scripts.length,
			scriptBytes: scripts.reduce((sum, entry) => sum + (entry.decodedBodySize ?? 0), 0),
		}
	})
}

// Cold first paint in `runs` fresh browser contexts (each with nothing
// compiled or kept): the median and the spread.
async function coldPaint(browser, origin, runs) {
	const all = []
	for (let i = 0; i < runs; i++) {
		const context = await browser.newContext({ viewport: { width: 980, height: 760 } })
		const page = await context.newPage()
		await page.addInitScript(standInHost)
		all.push(await paintTimes(page, `${origin}/`))
		await context.close()
	}
	const titles = all.map(run => run.title)
	return {
		title: median(titles),
		min: Math.min(...titles),
		max: Math.max(...titles),
		first: median(all.map(run => run.first)),
		scriptsLoaded: median(all.map(run => run.scriptsLoaded)),
		scriptCount: all[0].scriptCount,
		scriptBytes: all[0].scriptBytes,
		runs,
	}
}

async function firstPaint(browser, origin, rounds = 7) {
	const context = await browser.newContext({ viewport: { width: 980, height: 760 } })
	const page = await context.newPage()
	await page.addInitScript(standInHost)
	const measure = url => paintTimes(page, url)
	const blankTime = async () => {
		await page.goto(`${origin}/blank.html`)
		return page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())))))
	}
	const cold = await measure(`${origin}/`)
	const warm = []
	const blank = []
	for (let i = 0; i < rounds; i++) {
		warm.push(await measure(`${origin}/`))
		blank.push(await blankTime())
	}
	await context.close()
	return {
		cold,
		warm: { title: median(warm.map(run => run.title)), first: median(warm.map(run => run.first)) },
		blank: median(blank),
	}
}

const median = values => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

// What a cold load does on the page's main thread until the title is
// painted, from a trace of one more fresh context (tracing slows the page,
// so this run is not among the timed ones): the main thread's busy time in
// thread time split by kind, and the wall time it spent waiting (for the
// scripts to arrive, or for a core while the machine is busy).
const COLD_KINDS = {
	'compile': ['v8.compile', 'V8.CompileCode', 'V8.CompileLazy', 'V8.ParseFunction', 'V8.CompileIgnition', 'V8.CompileIgnitionFinalization',
		'v8.compileModule', 'V8.CompileStreamedModule', 'v8.produceModuleCache', 'V8.StreamingFinalization.Release'],
	'run': ['v8.evaluateModule', 'v8.callFunction', 'FunctionCall', 'BlinkScheduler_PerformMicrotaskCheckpoint', 'RunMicrotasks', 'EventDispatch',
		'FireAnimationFrame', 'TimerFire', 'v8.run', 'V8.Execute', 'EvaluateScript'],
	'garbage collection': ['MinorGC', 'MajorGC', 'V8.GCScavenger', 'V8.GC_SCAVENGER', 'V8.GCFinalizeMC'],
	'style and layout': ['Layout', 'UpdateLayoutTree', 'RecalculateStyles', 'ParseAuthorStyleSheet'],
	'paint': ['Paint', 'PrePaint', 'Layerize', 'CompositeLayers', 'Commit'],
	'document and script context': ['ParseHTML', 'CommitLoad', 'LocalWindowProxy::Initialize', 'V8.DeserializeContext',
		'HTMLDocumentParser::MaybeFetchQueuedPreloads', 'DocumentLoader::CommitNavigation', 'InstallConditionalFeatures'],
}

async function coldSplit(browser, origin) {
	const context = await browser.newContext({ viewport: { width: 980, height: 760 } })
	const page = await context.newPage()
	await page.addInitScript(standInHost)
	const cdp = await context.newCDPSession(page)
	const events = []
	cdp.on('Tracing.dataCollected', message => events.push(...message.value))
	const complete = new Promise(resolve => cdp.once('Tracing.tracingComplete', resolve))
	await cdp.send('Tracing.start', {
		categories: 'toplevel,devtools.timeline,v8,blink.user_timing,loading,disabled-by-default-v8.compile,disabled-by-default-v8.gc',
		transferMode: 'ReportEvents',
	})
	const titled = page.waitForEvent('console', { predicate: message => message.text() === 'bench:paint:title', timeout: 30_000 })
	await page.goto(`${origin}/`)
	await titled
	const scriptsIn = await page.evaluate(() => Math.max(0, ...performance.getEntriesByType('resource')
		.filter(entry => entry.name.endsWith('.js') && entry.startTime < window.__bench.paint.title).map(entry => entry.responseEnd)))
	await cdp.send('Tracing.end')
	await complete
	await context.close()
	const mark = events.find(event => event.name === 'bench:paint:title')
	if (!mark) {
		return null
	}
	const start = events.filter(event => event.pid === mark.pid && event.name === 'navigationStart').sort((a, b) => a.ts - b.ts)[0]
	const main = events.find(event => event.pid === mark.pid && event.name === 'thread_name' && event.args?.name === 'CrRendererMain')
	if (!start || !main) {
		return null
	}
	const spans = events.filter(event => event.pid === mark.pid && event.tid === main.tid && event.ph === 'X'
		&& event.ts >= start.ts && event.ts < mark.ts).sort((a, b) => a.ts - b.ts || b.dur - a.dur)
	const kinds = Object.fromEntries(Object.keys(COLD_KINDS).map(kind => [kind, 0]))
	const stack = []
	let busy = 0
	const close = () => {
		const span = stack.pop()
		const kind = Object.keys(COLD_KINDS).find(key => COLD_KINDS[key].includes(span.name))
		if (kind) {
			kinds[kind] += span.self
		}
	}
	for (const event of spans) {
		while (stack.length > 0 && stack.at(-1).end <= event.ts) {
			close()
		}
		const time = event.tdur ?? event.dur
		if (stack.length === 0) {
			busy += time
		} else {
			stack.at(-1).self -= time
		}
		stack.push({ name: event.name, end: event.ts + event.dur, self: time })
	}
	while (stack.length > 0) {
		close()
	}
	const ms = value => value / 1000
	const named = Object.values(kinds).reduce((sum, value) => sum + value, 0)
	return { title: ms(mark.ts - start.ts), busy: ms(busy), kinds: Object.entries(kinds).map(([kind, value]) => [kind, ms(value)]), other: ms(busy - named), scriptsIn }
}

// Median scripting time of a connections refresh: from the answer to the
// first DOM change after it, over `rounds` refreshes; beside it the median
// share of that time spent decoding the answer's JSON text, and the time of
// the first refresh, whose answer carries every row whole.
async function connectionsRefresh(page, count, rounds = 8) {
	await page.evaluate(list => {
		window.__bench.connections = list
		window.__bench.listedAt = window.__bench.calls + 1
		window.__bench.marks = []
		window.__bench.watching = true
	}, connections(count))
	await page.waitForFunction(n => window.__bench.marks.filter(mark => mark.end !== undefined).length >= n, rounds + 1,
		{ timeout: 60_000, polling: 200 })
	const marks = await page.evaluate(() => {
		window.__bench.watching = false
		return window.__bench.marks.filter(mark => mark.end !== undefined)
			.map(mark => ({ total: mark.end - mark.start, decode: mark.decode ?? 0 }))
	})
	// The first read after the rows appear carries them whole; the page
	// holds them from then on and later reads send them short.
	const [whole, ...measured] = marks
	return { total: median(measured.map(mark => mark.total)), decode: median(measured.map(mark => mark.decode)), whole: whole.total }
}

// Where the main thread's time goes while `run` works, from a Chromium
// trace: self time of the renderer's main-thread events, summed into
// script, style and layout, and paint, divided by `frames`. Tasks longer
// than 50 ms (the once-a-second log read, which decodes the whole answer)
// are left out, so that the split describes an ordinary frame.
const SPLIT = {
	script: ['FunctionCall', 'RunMicrotasks', 'EventDispatch', 'FireAnimationFrame', 'TimerFire', 'v8.run', 'V8.Execute'],
	layout: ['Layout', 'UpdateLayoutTree', 'RecalculateStyles', 'HitTest'],
	paint: ['Paint', 'PrePaint', 'Layerize', 'ScrollLayer', 'CompositeLayers'],
}

async function mainThreadSplit(page, frames, run) {
	const cdp = await page.context().newCDPSession(page)
	const events = []
	cdp.on('Tracing.dataCollected', message => events.push(...message.value))
	const complete = new Promise(resolve => cdp.once('Tracing.tracingComplete', resolve))
	await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' })
	const result = await run()
	await cdp.send('Tracing.end')
	await complete
	await cdp.detach()
	const mains = events.filter(event => event.name === 'thread_name' && event.args?.name === 'CrRendererMain')
	const onMain = event => event.ph === 'X' && mains.some(main => main.pid === event.pid && main.tid === event.tid)
	// The page's renderer is the one with the most work.
	const busy = new Map()
	for (const event of events.filter(onMain)) {
		busy.set(event.pid, (busy.get(event.pid) ?? 0) + event.dur)
	}
	const pid = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0]
	const spans = events.filter(event => onMain(event) && event.pid === pid).sort((a, b) => a.ts - b.ts || b.dur - a.dur)
	const sums = { script: 0, layout: 0, paint: 0 }
	const stack = []
	let skipUntil = -1
	const close = () => {
		const span = stack.pop()
		const kind = Object.keys(SPLIT).find(key => SPLIT[key].includes(span.name))
		if (kind) {
			sums[kind] += span.self
		}
	}
	for (const event of spans) {
		while (stack.length > 0 && stack.at(-1).end <= event.ts) {
			close()
		}
		if (event.ts < skipUntil) {
			continue
		}
		if (stack.length === 0 && event.dur > 50_000) {
			skipUntil = event.ts + event.dur
			continue
		}
		if (stack.length > 0) {
			stack.at(-1).self -= event.dur
		}
		stack.push({ name: event.name, end: event.ts + event.dur, self: event.dur })
	}
	while (stack.length > 0) {
		close()
	}
	const perFrame = value => value / 1000 / frames
	return { result, script: perFrame(sums.script), layout: perFrame(sums.layout), paint: perFrame(sums.paint) }
}

// Median frame time while the log table scrolls one screen per frame, and
// the main thread's work per frame split by kind.
const FRAMES = 120

async function logsScroll(page, lines) {
	await page.evaluate(list => {
		window.__bench.logs = list
	}, logLines(lines))
	await page.waitForFunction(() => document.querySelectorAll('.log-row[title]').length > 0, null, { timeout: 30_000 })
	await page.waitForTimeout(1500)
	return mainThreadSplit(page, FRAMES, () => page.evaluate(async frames => {
		const table = document.querySelector('.logs-page__table')
		const times = []
		let last = performance.now()
		for (let i = 0; i < frames; i++) {
			table.scrollTop = (i % 2 === 0) ? table.scrollHeight * (i / frames) : table.scrollHeight * ((frames - i) / frames)
			await new Promise(resolve => requestAnimationFrame(resolve))
			const now = performance.now()
			times.push(now - last)
			last = now
		}
		return [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)]
	}, FRAMES))
}

// The documents of the import figures: three of 2 MiB (unclosed "[", stray
// "]", a valid Clash document padded with repeated keys) and the small
// valid one they are compared with.
const IMPORT_LIMIT = 2 * 1024 * 1024
const ONE_NODE = 'proxies:\n  - {name: "Tokyo 01", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: secret}\n'
	+ 'proxy-groups:\n  - {name: Proxy, type: select, proxies: ["Tokyo 01"]}\nrules:\n  - MATCH,Proxy\n'
const padded = (unit, prefix = '') => prefix + unit.repeat(Math.floor((IMPORT_LIMIT - prefix.length - 64) / unit.length))
const IMPORTS = {
	small: ONE_NODE,
	brackets: padded('['),
	closers: padded(']', 'proxies: []\n'),
	'repeated keys': padded('x-padding: v\n', ONE_NODE),
}

// The longest gap between two animation frames of the page while the add
// dialog imports `name`'s document, from the submit to the dialog's answer
// (it closes, or shows why it refused).
async function importFrame(page, name) {
	const url = `https://bench.example/${encodeURIComponent(name)}`
	await page.evaluate(([address, text]) => {
		window.__bench.documents[address] = text
	}, [url, IMPORTS[name]])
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
	await page.click('#add-subscription button[type="submit"]')
	await page.waitForFunction(() => !document.querySelector('#add-subscription[open]')
		|| document.querySelector('#add-subscription [role="alert"]'), null, { timeout: 120_000, polling: 100 })
	const result = await page.evaluate(() => {
		window.__frames.running = false
		return {
			longest: window.__frames.longest,
			refusal: document.querySelector('#add-subscription [role="alert"]')?.textContent.trim() ?? '',
		}
	})
	if (result.refusal !== '') {
		await page.click('#add-subscription button:has-text("Cancel")')
		await page.waitForSelector('#add-subscription[open]', { state: 'detached', timeout: 30_000 })
	}
	return result
}

async function importFigures(browser, origin) {
	const page = await browser.newPage({ viewport: { width: 980, height: 760 } })
	await page.addInitScript(() => {
		window.__benchImports = true
	})
	await page.addInitScript(standInHost)
	await page.goto(`${origin}/`)
	const imports = {}
	for (const name of Object.keys(IMPORTS)) {
		imports[name] = await importFrame(page, name)
	}
	const small = imports.small.longest
	const longest = Math.max(...Object.entries(imports).filter(([name]) => name !== 'small').map(([, run]) => run.longest))
	console.log(`import longest frame: hostile ${longest.toFixed(0)} ms, small valid ${small.toFixed(0)} ms, `
		+ `ratio ${(longest / small).toFixed(2)} (target: under 500 ms)`)
	console.log(`  each: ${Object.entries(imports).map(([name, run]) => `${name} ${run.longest.toFixed(0)} ms (${run.refusal || 'imported'})`).join('; ')}`)
	await page.close()
}

async function main() {
	const server = await serve()
	const browser = await chromium.launch({
		executablePath: '/usr/bin/chromium',
		args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
	})
	try {
		const origin = `http://127.0.0.1:${server.address().port}`
		if (IMPORTS_ONLY) {
			await importFigures(browser, origin)
			return
		}
		const paint = await firstPaint(browser, origin)
		const cold = await coldPaint(browser, origin, COLD_RUNS)
		console.log(`first paint of the overview: warm ${paint.warm.title.toFixed(0)} ms to the title, shell painted at ${paint.warm.first.toFixed(0)} ms; `
			+ `cold ${cold.title.toFixed(0)} ms to the title, shell at ${cold.first.toFixed(0)} ms; `
			+ `a blank page ${paint.blank.toFixed(0)} ms (target: warm under 300 ms, shell at once)`)
		console.log(`  cold over ${cold.runs} fresh contexts: median ${cold.title.toFixed(0)} ms, ${cold.min.toFixed(0)}-${cold.max.toFixed(0)} ms; `
			+ `the ${cold.scriptCount} scripts (${(cold.scriptBytes / 1024).toFixed(0)} KiB) had arrived at ${cold.scriptsLoaded.toFixed(0)} ms `
			+ `(target: cold under 400 ms)`)
		const where = await coldSplit(browser, origin)
		if (where) {
			const parts = where.kinds.filter(([, value]) => value >= 0.5).sort((a, b) => b[1] - a[1])
				.map(([kind, value]) => `${kind} ${value.toFixed(0)} ms`).join(', ')
			console.log(`  cold main thread to the title: busy ${where.busy.toFixed(0)} ms of ${where.title.toFixed(0)} ms (thread time: ${parts}, `
				+ `other ${where.other.toFixed(0)} ms); scripts in by ${where.scriptsIn.toFixed(0)} ms; a traced run, slower than the timed ones`)
		}
		if (PAINT_ONLY) {
			return
		}

		const page = await browser.newPage({ viewport: { width: 980, height: 760 } })
		await page.addInitScript(standInHost)
		await page.goto(`http://127.0.0.1:${server.address().port}/`)
		await page.click('[data-page="connections"]')
		await page.click('#connections-view button:nth-of-type(2)')
		const reference = await connectionsRefresh(page, 100)
		const large = await connectionsRefresh(page, 10_000)
		console.log(`connections refresh: 10000 rows ${large.total.toFixed(1)} ms, 100 rows ${reference.total.toFixed(1)} ms, `
			+ `ratio ${(large.total / reference.total).toFixed(2)} (target: under 16 ms)`)
		console.log(`  of which decoding the answer: 10000 rows ${large.decode.toFixed(1)} ms, 100 rows ${reference.decode.toFixed(1)} ms; `
			+ `page work: 10000 rows ${(large.total - large.decode).toFixed(1)} ms, 100 rows ${(reference.total - reference.decode).toFixed(1)} ms`)
		console.log(`  the first read after the rows appear (sent whole): 10000 rows ${large.whole.toFixed(1)} ms, 100 rows ${reference.whole.toFixed(1)} ms`)

		await importFigures(browser, origin)

		await page.click('[data-page="logs"]')
		const logReference = await logsScroll(page, 20)
		const logLarge = await logsScroll(page, 100_000)
		// The frame interval cannot go below the display's (16.7 ms at 60 Hz):
		// the target is about the main thread's work within a frame.
		const work = run => run.script + run.layout + run.paint
		console.log(`logs scroll frame: after 100000 lines ${logLarge.result.toFixed(1)} ms, 20 lines ${logReference.result.toFixed(1)} ms, `
			+ `ratio ${(logLarge.result / logReference.result).toFixed(2)} (the display's frame interval bounds both)`)
		console.log(`logs scroll work per frame: after 100000 lines ${work(logLarge).toFixed(1)} ms, 20 lines ${work(logReference).toFixed(1)} ms, `
			+ `ratio ${(work(logLarge) / work(logReference)).toFixed(2)} (target: under 10 ms)`)
		const split = run => `script ${run.script.toFixed(1)} ms, style and layout ${run.layout.toFixed(1)} ms, paint ${run.paint.toFixed(1)} ms`
		console.log(`  main thread per frame: after 100000 lines ${split(logLarge)}; 20 lines ${split(logReference)}`)
	} finally {
		await browser.close()
		server.close()
	}
}

await main()
