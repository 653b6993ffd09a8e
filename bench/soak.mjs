// The headless client held under load for a given time, then measured:
// connect/disconnect cycles, a node switch every few seconds, a download
// that never stops through the proxy port, the connections page's poll,
// delay probes of 64 nodes every minute, LAN texts and files between two
// loopback clients, and a page that drops and reconnects its bridge now and
// then. Afterwards an optional pass of SIGKILLs at random moments of a
// system-mode connect checks that every relaunch gives the user's proxy
// values back. Everything runs on loopback; every loop ends at the deadline.
//   node bench/soak.mjs --minutes M [--kills K] [--client path/to/quenmoor]

import { randomBytes, randomInt } from 'node:crypto'
import { readdirSync, readFileSync, readlinkSync } from 'node:fs'
import { mkdir, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { connect as tcpConnect } from 'node:net'
import path from 'node:path'
import { parseArgs } from 'node:util'

import {
	clientEnvironment, decodeText, exitOf, freeLoopbackPort, readProxyValues, startClient, startEndpoints, stop,
	USERS_PROXY, Workspace, writeProxyValues,
} from '../web/e2e/support.mjs'

const { values: options } = parseArgs({
	options: {
		minutes: { type: 'string', default: '10' },
		kills: { type: 'string', default: '0' },
	},
})
const MINUTES = Number(options.minutes)
const KILLS = Number(options.kills)
const NODES = 64
const SLOW_MS = 1_000
const UNANSWERED_MS = 60_000
const SAMPLE_MS = 15_000

const workspace = new Workspace()
// Error lines of the clients' output, read as they come (the workspace keeps
// only the tail of a long run).
const ERROR_LINE = /\b(error|ERROR|critical|fatal)\b|runtime error|AddressSanitizer/
const errorLines = []
const keep = workspace.keep.bind(workspace)
workspace.keep = text => {
	errorLines.push(...text.split('\n').filter(line => ERROR_LINE.test(line)))
	keep(text)
}
const slow = new Map()
let unanswered = 0
const callErrors = new Map()
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))

function note(map, key, value = 1) {
	map.set(key, (map.get(key) ?? 0) + value)
}

// One page's bridge: the WebSocket with the page's origin and the token as
// its first frame; every call times its answer.
class Bridge {
	nextId = 0
	pending = new Map()
	listeners = new Map()

	static async open(url, name) {
		const bridge = new Bridge()
		bridge.name = name
		const { origin, hash } = new URL(url)
		const token = hash.replace('#token=', '')
		bridge.socket = new WebSocket(`${origin.replace('http', 'ws')}/ipc`, { headers: { origin } })
		await new Promise((resolve, reject) => {
			const timer = setTimeout(() => reject(new Error(`${name}: no welcome`)), 20_000)
			bridge.socket.onopen = () => bridge.socket.send(JSON.stringify({ token }))
			bridge.socket.onerror = () => undefined
			bridge.socket.onclose = () => {
				clearTimeout(timer)
				reject(new Error(`${name}: closed before the welcome`))
			}
			bridge.socket.onmessage = ({ data }) => {
				const frame = JSON.parse(data)
				if ('welcome' in frame) {
					clearTimeout(timer)
					bridge.socket.onmessage = message => bridge.receive(message)
					bridge.socket.onclose = () => bridge.closed()
					resolve()
				}
			}
		})
		return bridge
	}

	receive({ data }) {
		const frame = JSON.parse(data)
		if ('event' in frame) {
			for (const handler of this.listeners.get(frame.event) ?? []) {
				handler(frame.payload)
			}
			return
		}
		const waiting = this.pending.get(frame.id)
		if (waiting) {
			this.pending.delete(frame.id)
			waiting(frame)
		}
	}

	closed() {
		for (const waiting of this.pending.values()) {
			waiting({ ok: false, error: 'bridge closed', closed: true })
		}
		this.pending.clear()
	}

	// Answers the value, or throws the error text. A closed bridge's calls
	// end with "bridge closed" and count as neither slow nor unanswered.
	async call(cmd, args = {}) {
		// A socket the page is closing drops what is sent on it: that call
		// was never made.
		if (this.socket.readyState !== WebSocket.OPEN) {
			throw new Error(`${cmd}: bridge closed`)
		}
		const id = ++this.nextId
		const started = performance.now()
		let timer
		const answer = await new Promise(resolve => {
			this.pending.set(id, resolve)
			timer = setTimeout(() => {
				this.pending.delete(id)
				unanswered++
				resolve({ ok: false, error: 'unanswered', unanswered: true })
			}, UNANSWERED_MS)
			this.socket.send(JSON.stringify({ id, cmd, args }))
		}).finally(() => clearTimeout(timer))
		const took = performance.now() - started
		if (took > SLOW_MS && !answer.closed && !answer.unanswered) {
			const seen = slow.get(cmd) ?? { count: 0, max: 0 }
			slow.set(cmd, { count: seen.count + 1, max: Math.max(seen.max, took) })
		}
		if (!answer.ok) {
			if (!answer.closed) {
				note(callErrors, `${cmd}: ${answer.error}`)
			}
			throw new Error(`${cmd}: ${answer.error}`)
		}
		return answer.value
	}

	async listen(event, handler) {
		const handlers = this.listeners.get(event) ?? []
		handlers.push(handler)
		this.listeners.set(event, handlers)
		await this.call('plugin:event|listen', { event })
	}

	close() {
		this.socket.close()
	}
}

// A profile for the stand-in core: a selector over 64 nodes (the stand-in
// carries their traffic straight to loopback targets) and the controller on
// a free port.
async function profile(proxyPort) {
	const tags = Array.from({ length: NODES }, (_, i) => `node-${String(i + 1).padStart(2, '0')}`)
	const config = {
		log: { level: 'info', timestamp: true },
		inbounds: [{ listen: '127.0.0.1', listen_port: proxyPort, tag: 'mixed-in', type: 'mixed' }],
		outbounds: [
			{ outbounds: [...tags, 'direct'], tag: 'select', type: 'selector' },
			{ tag: 'direct', type: 'direct' },
			...tags.map(tag => ({ tag, type: 'shadowsocks', server: '127.0.0.1', server_port: 8388, method: 'aes-128-gcm', password: 'soak' })),
			{ outbounds: tags, tag: '__velmora_auto__', type: 'urltest' },
		],
		route: { final: 'select', find_process: true },
		experimental: {
			clash_api: { external_controller: `127.0.0.1:${await freeLoopbackPort()}`, secret: randomBytes(32).toString('hex') },
		},
	}
	return { tags, text: JSON.stringify(config) }
}

// Calls that meet a connection record held by another step answer "busy";
// a page presses again.
async function retryBusy(what, deadline = Date.now() + 30_000) {
	for (;;) {
		try {
			return await what()
		} catch (error) {
			if (!/connectionBusy/.test(error.message) || Date.now() > deadline) {
				throw error
			}
			await sleep(200)
		}
	}
}

function processFacts(pid) {
	const status = readFileSync(`/proc/${pid}/status`, 'utf8')
	const field = name => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? Number.NaN)
	return { rssKiB: field('VmRSS'), threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length }
}

// Least-squares slope of resident memory, in MiB per 10 minutes.
function slopePer10Minutes(samples) {
	if (samples.length < 2) {
		return 0
	}
	const n = samples.length
	const mx = samples.reduce((sum, s) => sum + s.t, 0) / n
	const my = samples.reduce((sum, s) => sum + s.rssKiB, 0) / n
	let num = 0
	let den = 0
	for (const s of samples) {
		num += (s.t - mx) * (s.rssKiB - my)
		den += (s.t - mx) ** 2
	}
	return den === 0 ? 0 : (num / den) * 600_000 / 1024
}

// A download through the proxy port that runs until `until`, started again
// whenever the connection goes (a disconnect, a node switch).
function endlessSource() {
	const server = createServer((request, response) => {
		response.writeHead(200, { 'content-type': 'application/octet-stream' })
		const chunk = Buffer.alloc(16 * 1024, 97)
		const feed = setInterval(() => response.write(chunk), 50)
		response.on('close', () => clearInterval(feed))
	})
	return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)))
}

async function traffic(proxyPort, target, until, counters) {
	while (Date.now() < until) {
		await new Promise(resolve => {
			const socket = tcpConnect(proxyPort, '127.0.0.1', () => {
				socket.write(`GET http://${target}/stream HTTP/1.1\r\nHost: ${target}\r\n\r\n`)
			})
			const stopAt = setTimeout(() => socket.destroy(), Math.max(0, until - Date.now()))
			socket.on('data', chunk => {
				counters.bytes += chunk.length
			})
			socket.on('error', () => undefined)
			socket.on('close', () => {
				clearTimeout(stopAt)
				resolve()
			})
		})
		counters.connections++
		await sleep(500)
	}
}

async function every(ms, until, step) {
	while (Date.now() < until) {
		await step().catch(() => undefined)
		await sleep(Math.min(ms, Math.max(0, until - Date.now())))
	}
}

async function soak(minutes) {
	const endpoints = await startEndpoints(workspace)
	const source = await endlessSource()
	const target = `127.0.0.1:${source.address().port}`
	const proxyFile = path.join(await workspace.dir('quenmoor-soak-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const proxyPort = await freeLoopbackPort()
	const shared = { QUENMOOR_ENDPOINTS: endpoints.endpointsFile, QUENMOOR_PROXY_SETTINGS_FILE: proxyFile, QUENMOOR_LAN_LOOPBACK: '1' }
	const a = await clientEnvironment(workspace, shared)
	await writeFile(path.join(a.dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	const b = await clientEnvironment(workspace, {
		...shared, QUENMOOR_PROXY_SETTINGS_FILE: path.join(path.dirname(proxyFile), 'b-proxy-values.json'),
	})
	await writeFile(path.join(b.dataDir, 'network-settings.json'), JSON.stringify({ proxyPort: await freeLoopbackPort(), allowLan: false }))
	const clientA = await startClient(workspace, a.env)
	const clientB = await startClient(workspace, b.env)
	const driver = await Bridge.open(clientA.url, 'driver')
	const peer = await Bridge.open(clientB.url, 'peer')

	const { tags, text } = await profile(proxyPort)
	await retryBusy(() => driver.call('save_profile', { config: text }))

	// LAN: both services up, A knows B by its loopback address, B accepts
	// what arrives into its own folder.
	await driver.call('lan_start').catch(() => undefined)
	await peer.call('lan_start').catch(() => undefined)
	const local = await peer.call('lan_get_local_device')
	const device = await driver.call('lan_add_manual_device', { addr: `127.0.0.1:${local.port}` })
	const receive = await workspace.dir('quenmoor-soak-received-')
	await peer.listen('lan://incoming', offer => {
		peer.call('lan_respond_incoming', { task: offer.taskId, accept: true, dir: receive }).catch(() => undefined)
	})
	const sendDir = await workspace.dir('quenmoor-soak-send-')
	const sendFile = path.join(sendDir, 'payload.bin')
	await writeFile(sendFile, randomBytes(256 * 1024))

	// One of everything before the idle reading: the pools start with their
	// first task and then keep their threads, and caches fill once; the idle
	// counts the run is judged against are those of a client that has done
	// each kind of work once.
	await retryBusy(() => driver.call('connect', { mode: 'system' }))
	await driver.call('select_node', { tag: tags[0], selector: 'select' })
	await driver.call('list_connections', {})
	const warmSession = await driver.call('begin_probe', { config: text, tags: tags.slice(0, 8) })
	await Promise.all(tags.slice(0, 8).map(tag => driver.call('probe_delay', { session: warmSession, tag }).catch(() => undefined)))
	await driver.call('end_probe', { session: warmSession })
	await driver.call('lan_send_text', { fingerprint: device.fingerprint, text: 'soak warm-up' })
	await driver.call('lan_send_files', { fingerprint: device.fingerprint, paths: [sendFile] })
	await retryBusy(() => driver.call('disconnect'))
	await sleep(10_000)
	const idle = processFacts(clientA.child.pid)
	const started = Date.now()
	const until = started + minutes * 60_000
	const samples = []
	const counters = { bytes: 0, connections: 0, cycles: 0, switches: 0, polls: 0, probes: 0, probeRounds: 0, lanTexts: 0,
		lanFiles: 0, pageReconnects: 0 }
	let connected = false

	await retryBusy(() => driver.call('connect', { mode: 'system' }))
	connected = true

	let page = await Bridge.open(clientA.url, 'page')
	let mark
	const loops = [
		// Connect/disconnect every 90 s; the node switches and the traffic
		// meet the gaps as a user's would.
		every(90_000, until, async () => {
			await sleep(45_000)
			if (Date.now() >= until) return
			connected = false
			await retryBusy(() => driver.call('disconnect'))
			await sleep(3_000)
			await retryBusy(() => driver.call('connect', { mode: 'system' }))
			connected = true
			counters.cycles++
		}),
		every(3_000, until, async () => {
			if (!connected) return
			await driver.call('select_node', { tag: tags[randomInt(tags.length)], selector: 'select' })
			counters.switches++
		}),
		traffic(proxyPort, target, until, counters),
		every(1_000, until, async () => {
			const answer = await page.call('list_connections', mark ?? {})
			mark = answer.revision !== undefined && answer.session > 0 ? { session: answer.session, revision: answer.revision } : undefined
			counters.polls++
		}),
		every(60_000, until, async () => {
			const session = await driver.call('begin_probe', { config: text, tags })
			try {
				for (let i = 0; i < tags.length; i += 8) {
					await Promise.all(tags.slice(i, i + 8).map(tag => driver.call('probe_delay', { session, tag })
						.then(() => counters.probes++, () => undefined)))
				}
			} finally {
				await driver.call('end_probe', { session })
			}
			counters.probeRounds++
		}),
		every(10_000, until, async () => {
			await driver.call('lan_send_text', { fingerprint: device.fingerprint, text: `soak ${Date.now()}` })
			counters.lanTexts++
		}),
		every(30_000, until, async () => {
			await driver.call('lan_send_files', { fingerprint: device.fingerprint, paths: [sendFile] })
			counters.lanFiles++
		}),
		every(120_000, until, async () => {
			await sleep(60_000)
			if (Date.now() >= until) return
			page.close()
			await sleep(500)
			page = await Bridge.open(clientA.url, 'page')
			mark = undefined
			counters.pageReconnects++
		}),
		every(SAMPLE_MS, until, async () => {
			samples.push({ t: Date.now() - started, ...processFacts(clientA.child.pid) })
		}),
	]
	await Promise.all(loops)
	samples.push({ t: Date.now() - started, ...processFacts(clientA.child.pid) })

	// Back to idle: disconnected, no traffic, the page's bridge closed; give
	// the client a moment to let go of what the load held.
	await retryBusy(() => driver.call('disconnect')).catch(() => undefined)
	page.close()
	source.closeAllConnections()
	await sleep(10_000)
	const after = processFacts(clientA.child.pid)
	// Warm-up: the first tenth of the run, at least one minute.
	const warm = samples.filter(s => s.t >= Math.max(60_000, minutes * 6_000))
	driver.close()
	peer.close()
	await new Promise(resolve => source.close(resolve))
	await stop(clientB.child)
	await stop(clientA.child)

	const mib = kib => (kib / 1024).toFixed(1)
	console.log(`soak: ${minutes} min`)
	console.log(`load: ${counters.cycles} connect/disconnect cycles, ${counters.switches} node switches, ` +
		`${(counters.bytes / 2 ** 20).toFixed(0)} MiB through the proxy in ${counters.connections} downloads, ` +
		`${counters.polls} connection polls, ${counters.probeRounds} probe rounds (${counters.probes} delays), ` +
		`${counters.lanTexts} LAN texts, ${counters.lanFiles} LAN file sends, ${counters.pageReconnects} page reconnects`)
	console.log(`resident memory: start ${mib(samples[0]?.rssKiB ?? idle.rssKiB)} MiB, end ${mib(samples.at(-1).rssKiB)} MiB, ` +
		`after warm-up slope ${slopePer10Minutes(warm).toFixed(2)} MiB per 10 min; idle before ${mib(idle.rssKiB)} MiB, idle after ${mib(after.rssKiB)} MiB`)
	console.log(`descriptors: idle ${idle.fds}, peak ${Math.max(...samples.map(s => s.fds))}, idle after ${after.fds}`)
	console.log(`threads: idle ${idle.threads}, peak ${Math.max(...samples.map(s => s.threads))}, idle after ${after.threads}`)
	console.log(`answers slower than ${SLOW_MS} ms: ${slow.size === 0 ? 'none' : ''}`)
	for (const [cmd, { count, max }] of [...slow].sort((x, y) => y[1].count - x[1].count)) {
		console.log(`  ${cmd}: ${count} (slowest ${(max / 1000).toFixed(1)} s)`)
	}
	console.log(`unanswered calls (none within ${UNANSWERED_MS / 1000} s): ${unanswered}`)
	console.log(`error answers: ${callErrors.size === 0 ? 'none' : ''}`)
	for (const [text, count] of callErrors) {
		console.log(`  ${count} x ${text}`)
	}
	console.log(`error lines in the clients' output: ${errorLines.length}`)
	for (const line of [...new Set(errorLines)].slice(0, 30)) {
		console.log(`  ${line.slice(0, 300)}`)
	}
}

// Cores of ours still running: processes whose command line names the
// data folder's profile.
function coresNaming(dataDir) {
	const found = []
	for (const name of readdirSync('/proc')) {
		if (!/^\d+$/.test(name)) continue
		try {
			const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8')
			if (cmdline.includes(dataDir) && !readlinkSync(`/proc/${name}/exe`).endsWith('/quenmoor')) {
				found.push(Number(name))
			}
		} catch {
			// Gone meanwhile.
		}
	}
	return found
}

async function usersValuesBack(proxyFile, users, ms = 15_000) {
	const deadline = Date.now() + ms
	for (;;) {
		const values = await readProxyValues(proxyFile)
		if (decodeText(values.ProxyServer) === users && values.ProxyEnable.data === USERS_PROXY.ProxyEnable.data) {
			return true
		}
		if (Date.now() > deadline) {
			return false
		}
		await sleep(100)
	}
}

async function killPass(kills) {
	const endpoints = await startEndpoints(workspace)
	const proxyFile = path.join(await workspace.dir('quenmoor-soak-kill-desktop-'), 'proxy-values.json')
	await writeProxyValues(proxyFile, USERS_PROXY)
	const proxyPort = await freeLoopbackPort()
	const { env, dataDir } = await clientEnvironment(workspace, {
		QUENMOOR_ENDPOINTS: endpoints.endpointsFile, QUENMOOR_PROXY_SETTINGS_FILE: proxyFile,
	})
	await writeFile(path.join(dataDir, 'network-settings.json'), JSON.stringify({ proxyPort, allowLan: false }))
	// An occupied intent path keeps the crash watchdog from starting, so its
	// relaunch never races ours (the relaunch is what is measured here).
	await mkdir(path.join(dataDir, 'connection-intent.json', 'occupied'), { recursive: true })
	const users = decodeText(USERS_PROXY.ProxyServer)
	const { text } = await profile(proxyPort)
	let restored = 0
	let notRestored = 0
	let killedConnected = 0
	let killedWhileSet = 0
	let leftoverCores = 0
	let connectMs = 0
	for (let i = 0; i < kills; i++) {
		const { child, url } = await startClient(workspace, env)
		const bridge = await Bridge.open(url, 'kill')
		// After every relaunch the user's own values come back (the start's
		// recovery restores them; a page may already be connected meanwhile).
		if (await usersValuesBack(proxyFile, users)) {
			restored++
		} else {
			notRestored++
			console.log(`relaunch ${i}: proxy server ${decodeText((await readProxyValues(proxyFile)).ProxyServer)}`)
		}
		// A relaunched client holds no profile until a page's start-up hands
		// it one; without it every connect answered "sign in and import
		// first" and the kills fell outside any connect.
		await retryBusy(() => bridge.call('save_profile', { config: text }))
		// The first connect runs to its end and gives the span the kills are
		// drawn from.
		const started = performance.now()
		let answered = false
		const connecting = retryBusy(() => bridge.call('connect', { mode: 'system' })).then(() => {
			answered = true
			if (connectMs === 0) connectMs = performance.now() - started
		}, error => {
			// A connect cut short by the kill answers "bridge closed"; anything
			// else means the kill did not meet a connect.
			if (!/bridge closed/.test(error.message)) console.log(`kill ${i}: connect answered ${error.message}`)
		})
		// Half of the kills come at a random moment of the connect's span,
		// half within 200 ms of the moment it wrote our proxy values (the
		// window where the user's values exist only in the backup).
		if (connectMs === 0) {
			await connecting
		} else if (i % 2 === 0) {
			await Promise.race([sleep(randomInt(Math.max(1, Math.round(connectMs * 1.2)))), connecting])
		} else {
			const deadline = Date.now() + 30_000
			while (!answered && Date.now() < deadline && decodeText((await readProxyValues(proxyFile)).ProxyServer) === users) {
				await sleep(5)
			}
			await sleep(randomInt(200))
		}
		if (answered) killedConnected++
		if (decodeText((await readProxyValues(proxyFile)).ProxyServer) !== users) killedWhileSet++
		child.kill('SIGKILL')
		await exitOf(child)
		bridge.close()
		const orphans = coresNaming(dataDir)
		leftoverCores += orphans.length
		for (const pid of orphans) {
			try {
				process.kill(pid, 'SIGKILL')
			} catch {
				// Already gone.
			}
		}
	}
	const { child, url } = await startClient(workspace, env)
	await Bridge.open(url, 'last').then(bridge => bridge.close())
	if (await usersValuesBack(proxyFile, users)) restored++
	else notRestored++
	await stop(child)
	console.log(`SIGKILL during system-mode connect (${(connectMs / 1000).toFixed(1)} s each): ${kills} kills ` +
		`(${killedWhileSet} with our proxy set, ${killedConnected} after the connect answered), ` +
		`proxy restored after ${restored} of ${restored + notRestored} relaunches, ${leftoverCores} cores left running by a killed client`)
	return notRestored
}

let failed = 0
try {
	if (MINUTES > 0) {
		await soak(MINUTES)
		failed += unanswered
	}
	if (KILLS > 0) {
		failed += await killPass(KILLS)
	}
} finally {
	await workspace.close()
}
process.exit(failed > 0 ? 1 : 0)
