// The LAN page between two real headless clients on loopback
// (QUENMOOR_LAN_LOOPBACK, each with its own data folder), each driven
// through its own page: adding by address and pairing, a text, a file the
// other user accepts, a large file paused and resumed, a declined offer and
// unpairing. Files are offered from the clipboard, which the clients read
// with xclip on a private X server this test starts; nothing leaves the
// machine.

import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdir, open, readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'

import {
	clientEnvironment, freeLoopbackPort, launchBrowser, screenshot, startClient, startXvfb, stop, waitForValue, withTimeout, Workspace,
} from './support.mjs'
import { sendFile } from './localsend-sender.mjs'

const TEST_TIMEOUT_MS = 300_000
const STEP_MS = 60_000
// Large enough that the send still runs when the receiver is held still
// (see holdReceiver), a few milliseconds after it began.
const LARGE_FILE_BYTES = 256 * 1024 * 1024
const have = tool => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0
const skip = have('Xvfb') && have('xclip') ? false : 'needs Xvfb and xclip'

const workspace = new Workspace()
let display = ''
let browser
const clients = {}

// Puts files on the X clipboard as a file list, the way a file manager
// copies them; xclip keeps serving it until the test ends.
async function copyFiles(files) {
	const list = path.join(await workspace.dir('quenmoor-e2e-clip-'), 'list')
	await writeFile(list, files.map(file => `file://${file}`).join('\r\n'))
	workspace.spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'text/uri-list', '-i', list], { ...process.env, DISPLAY: display })
	await waitForValue(() => spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'text/uri-list'],
		{ env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 5_000 }).stdout ?? '',
	text => text.includes(path.basename(files[0])), 'clipboard holds the files')
}

async function sparseFile(file, bytes) {
	const handle = await open(file, 'w')
	// A pattern, not zeros, so that a misplaced block would show.
	const block = Buffer.alloc(1024 * 1024)
	for (let i = 0; i < block.length; i++) {
		block[i] = (i * 131) % 251
	}
	for (let written = 0; written < bytes; written += block.length) {
		await handle.write(block, 0, block.length, written)
	}
	await handle.close()
}

async function digest(file) {
	return createHash('sha256').update(await readFile(file)).digest('hex')
}

async function startLanClient(name, prepare = async () => {}) {
	const inbox = await workspace.dir(`quenmoor-e2e-inbox-${name}-`)
	const { env, dataDir } = await clientEnvironment(workspace, { QUENMOOR_LAN_LOOPBACK: '1', XDG_DOWNLOAD_DIR: inbox })
	env.DISPLAY = display
	await prepare(dataDir)
	const { url, child } = await startClient(workspace, env)
	const page = name === 'a' ? browser.page : await browser.context.newPage()
	if (name !== 'a') {
		page.on('pageerror', error => browser.errors.push(error.message))
		page.on('console', message => {
			if (message.type() === 'error') {
				browser.errors.push(message.text())
			}
		})
	}
	await page.goto(url)
	await page.click('[data-page="lan"]')
	await page.waitForSelector('.lan-rail')
	return { page, inbox, dataDir, child }
}

// Sends the clipboard's files from the composer, as a paste does.
async function pasteFiles(page) {
	await page.locator('.lan-composer__field').dispatchEvent('paste')
}

// The code this device's card shows for comparing, as "XXXX XXXX".
async function ownCode(page) {
	await page.getByRole('button', { name: 'Add device' }).click()
	await page.getByRole('menuitem', { name: 'My QR code' }).click()
	const line = page.locator('#lan-my-qr').getByText('This device’s code')
	await line.waitFor({ timeout: STEP_MS })
	const code = (await line.locator('code').innerText()).trim()
	await page.locator('#lan-my-qr').getByRole('button', { name: 'Done' }).click()
	await page.locator('#lan-my-qr').waitFor({ state: 'hidden' })
	assert.match(code, /^[0-9A-F]{4} [0-9A-F]{4}$/)
	return code
}

// The listening port on the device card (the QR code dialog), once the
// page has read this device.
async function portOf(page) {
	await page.getByRole('button', { name: 'Add device' }).click()
	await page.getByRole('menuitem', { name: 'My QR code' }).click()
	const card = page.locator('#lan-my-qr .lan-qr')
	const port = await waitForValue(() => card.getAttribute('data-port'), value => /^\d+$/.test(value ?? ''), 'device card port', STEP_MS)
		.catch(async error => {
			await screenshot(page, 'lan-failed-device-card')
			error.message += `\n${await page.locator('body').innerText()}\n${workspace.output.slice(-5000)}`
			throw error
		})
	await page.locator('#lan-my-qr').getByRole('button', { name: 'Done' }).click()
	await page.locator('#lan-my-qr').waitFor({ state: 'hidden' })
	return port
}

const item = (page, name) => page.locator(`.lan-item[data-name="${name}"]`)

// Holds B's client still as soon as A's send of `name` runs, as a receiver
// on a slow network would be: the send cannot end before A's user has
// paused it, however long a loaded machine takes to land the click. The
// page is watched for the state change itself, not polled. Answers a
// function that lets B go on.
async function holdReceiver(a, name) {
	const state = await withTimeout(a.evaluate(name => new Promise(resolve => {
		const look = () => {
			const state = document.querySelector(`.lan-item[data-name="${name}"]`)?.getAttribute('data-state')
			if (state && state !== 'PENDING' && state !== 'WAITING_APPROVAL') {
				observer.disconnect()
				resolve(state)
			}
		}
		const observer = new MutationObserver(look)
		observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state'] })
		look()
	}), name), STEP_MS, `${name} sending`, workspace)
	clients.b.child.kill('SIGSTOP')
	const release = () => clients.b.child.kill('SIGCONT')
	if (state !== 'TRANSFERRING') {
		release()
		assert.fail(`${name} was ${state} before B could be held`)
	}
	return release
}

// Follows the controls of `name`'s transfer while it is under way: the
// boxes its buttons took, and whether a button was ever replaced by
// another. Read with `controlsSeen`.
async function followControls(page, name) {
	await page.evaluate(name => {
		const seen = { boxes: {}, replaced: [] }
		const known = new Map()
		const look = () => {
			for (const button of document.querySelectorAll(`.lan-item[data-name="${name}"] .lan-progress__controls button`)) {
				const place = button === button.parentElement.lastElementChild ? 'last' : 'first'
				if (known.has(place) && known.get(place) !== button) {
					seen.replaced.push(`${place} became ${button.getAttribute('aria-label')}`)
				}
				known.set(place, button)
				const box = button.getBoundingClientRect()
				seen.boxes[place] = [...new Set([...(seen.boxes[place] ?? []), `${box.x},${box.y},${box.width},${box.height}`])]
			}
		}
		new MutationObserver(look).observe(document.querySelector('.lan-chat__timeline'), { subtree: true, childList: true, characterData: true, attributes: true })
		look()
		window.quenmoorControls = { ...window.quenmoorControls, [name]: seen }
	}, name)
}

const controlsSeen = (page, name) => page.evaluate(name => window.quenmoorControls[name], name)

before(async () => {
	if (skip) {
		return
	}
	display = await startXvfb(workspace)
	browser = await launchBrowser(workspace)
	clients.a = await startLanClient('a')
	clients.b = await startLanClient('b')
})

after(async () => {
	await browser?.context.close()
	await workspace.close()
})

// A LAN store another program or a hand edit left with rows the client
// cannot read (a size that is a word, a device name that is bytes, a text
// that is a 20 MB blob, too large for any kept copy): the paired device
// that still reads keeps its place on the page with its conversation, and
// the page says how many entries were kept aside and where the copy is,
// and that the large one stays unchanged in the store.
test('entries of the LAN store that cannot be read are kept in a copy the page names', { timeout: TEST_TIMEOUT_MS, skip }, async () => {
	const store = (dataDir) => path.join(dataDir, 'lan', 'lan-transfer.sqlite3')
	const damaged = await startLanClient('c', async dataDir => {
		await mkdir(path.dirname(store(dataDir)), { recursive: true, mode: 0o700 })
		const made = spawnSync('python3', ['-c', `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE transfer_history (id TEXT PRIMARY KEY, direction TEXT NOT NULL, peer_alias TEXT NOT NULL,
  peer_fingerprint TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER NOT NULL, state TEXT NOT NULL,
  started_at INTEGER, finished_at INTEGER, avg_speed_bps INTEGER, save_path TEXT);
CREATE TABLE trusted_devices (fingerprint TEXT PRIMARY KEY, alias TEXT NOT NULL, platform TEXT,
  first_seen INTEGER, last_seen INTEGER, auto_accept INTEGER NOT NULL DEFAULT 0);
INSERT INTO transfer_history (id, direction, peer_alias, peer_fingerprint, file_name, size, state, finished_at)
  VALUES ('t1', 'send', 'Laptop', '${'a'.repeat(64)}', 'notes.txt', 'ten', 'COMPLETED', 1700000000);
INSERT INTO trusted_devices VALUES ('${'a'.repeat(64)}', 'Laptop', NULL, 1700000000, 1700000000, 1);
INSERT INTO trusted_devices VALUES ('${'b'.repeat(64)}', x'ff', NULL, 1700000000, 1700000000, 1);
CREATE TABLE text_messages (id TEXT NOT NULL, direction TEXT NOT NULL, peer_alias TEXT NOT NULL,
  peer_fingerprint TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (id, direction));
INSERT INTO text_messages VALUES ('m1', 'receive', 'Laptop', '${'a'.repeat(64)}', 'hello', 1700000100);
INSERT INTO text_messages VALUES ('m2', 'receive', 'Laptop', '${'a'.repeat(64)}', zeroblob(20000000), 1700000050);
""")
db.commit()
`, store(dataDir)], { encoding: 'utf8', timeout: 10_000 })
		assert.equal(made.status, 0, made.stderr)
	})
	const { page, dataDir } = damaged
	const copy = path.join(dataDir, 'lan', 'lan-transfer.dropped.json')
	await page.getByText(`Records that could not be used were kept aside (2): ${copy}`)
		.waitFor({ timeout: STEP_MS })
	await page.getByText(`Entries of the LAN store that cannot be read could not be kept aside (1); they stay unchanged in ${store(dataDir)} and are not listed.`)
		.waitFor({ timeout: STEP_MS })
	await screenshot(page, 'lan-entries-set-aside')
	await page.locator('.lan-rail').getByText('Laptop').first().click({ timeout: STEP_MS })
	await page.locator('.lan-bubble__text', { hasText: 'hello' }).waitFor({ timeout: STEP_MS })
	const kept = JSON.parse(await readFile(copy, 'utf8'))
	assert.deepEqual(kept.map(entry => entry.record.table).sort(), ['transfer_history', 'trusted_devices'])
	assert.equal(kept.find(entry => entry.record.table === 'transfer_history').record.row.size, 'ten')
	await stop(damaged.child)
	await page.close()
})

// An address where nothing answers: the user reads that the device cannot
// be reached there, not a bare "transfer error". Every entry of the add
// sheet opens within the page's style policy.
test('adding a device where nothing answers says it cannot be reached', { timeout: TEST_TIMEOUT_MS, skip }, async () => {
	const a = clients.a.page
	const errorsBefore = browser.errors.length
	for (const entry of ['My QR code', 'Connect by address', 'Manage paired devices']) {
		await a.getByRole('button', { name: 'Add device' }).click()
		await a.getByRole('menuitem', { name: entry }).click()
		const dialog = a.locator('dialog[open]')
		await dialog.waitFor()
		await a.keyboard.press('Escape')
		await dialog.waitFor({ state: 'hidden' })
	}
	const address = `127.0.0.1:${await freeLoopbackPort()}`
	const form = a.locator('#lan-add-device')
	await a.getByRole('button', { name: 'Add device' }).click()
	await a.getByRole('menuitem', { name: 'Connect by address' }).click()
	try {
		await form.locator('input').fill(address)
		await form.getByRole('button', { name: 'Add device' }).click()
		const notice = a.locator('.notice--error .notice__body').filter({ hasText: /cannot be reached at this address/ })
		await notice.waitFor({ timeout: STEP_MS })
		assert.doesNotMatch(await notice.innerText(), /LAN transfer error|native\./)
		// The dialog stays, with the address, for a correction.
		assert.equal(await form.locator('input').inputValue(), address)
	} catch (error) {
		await screenshot(a, 'lan-failed-unreachable')
		throw error
	} finally {
		await form.getByRole('button', { name: 'Cancel' }).click().catch(() => undefined)
		await form.waitFor({ state: 'hidden' }).catch(() => undefined)
	}
	assert.deepEqual(browser.errors.slice(errorsBefore).filter(text => !text.includes('Failed to load resource')), [])
})

test('two clients pair, talk, send files, pause and resume, decline and unpair', { timeout: TEST_TIMEOUT_MS, skip }, async () => {
	try {
		await twoClientJourney(clients.a.page, clients.b.page)
	} catch (error) {
		await screenshot(clients.a.page, 'lan-failed-a').catch(() => undefined)
		await screenshot(clients.b.page, 'lan-failed-b').catch(() => undefined)
		error.message += `\nclient output:\n${workspace.output.slice(-10_000)}`
		throw error
	}
})

async function twoClientJourney(a, b) {

	// B's port, from its device card, and the code A's card shows.
	const port = await portOf(b)
	const codeOfA = await ownCode(a)
	// Opening the page started sharing: it starts with every later launch.
	const stored = await waitForValue(async () => readFile(path.join(clients.a.dataDir, 'velmora-settings.json'), 'utf8').catch(() => ''),
		text => text.includes('"lanAutostart":true'), 'autostart remembered')
	assert.equal(JSON.parse(stored).preferences?.lanAutostart, true)

	// The rail names this device before its visibility.
	assert.notEqual((await a.locator('.lan-rail__state .lan-rail__alias').innerText()).trim(), '')
	assert.equal(await a.locator('.lan-rail__state .lan-rail__visibility').innerText(), '· Visible')

	// A adds B by address; B shows up nearby and A pairs; B's user accepts.
	await a.getByRole('button', { name: 'Add device' }).click()
	await a.getByRole('menuitem', { name: 'Connect by address' }).click()
	await a.locator('#lan-add-device input').fill(`127.0.0.1:${port}`)
	await a.locator('#lan-add-device').getByRole('button', { name: 'Add device' }).click()
	const nearby = a.locator('.lan-device--nearby')
	await nearby.first().waitFor({ timeout: STEP_MS })
	await nearby.first().getByRole('button', { name: 'Pair' }).click()
	const pairDialog = b.locator('#lan-pair-request')
	await pairDialog.waitFor({ state: 'visible', timeout: STEP_MS })
	// Besides A's name, B's question shows where the request came from and
	// the code A's own card shows.
	const peerLine = (await pairDialog.locator('[data-peer]').innerText()).replace(/\s+/g, ' ')
	assert.match(peerLine, /Address 127\.0\.0\.1/)
	assert.match(peerLine, new RegExp(`Code ${codeOfA}`))
	await screenshot(b, 'lan-pair-request')
	await pairDialog.getByRole('button', { name: 'Accept' }).click()
	const paired = a.locator('.lan-device--paired')
	await paired.first().waitFor({ timeout: STEP_MS })
	await a.locator('.lan-chat__header').getByText('Online').waitFor({ timeout: STEP_MS })

	// A text reaches B's timeline.
	await a.locator('.lan-composer__field').fill('Hello from A')
	await a.locator('.lan-composer__field').press('Enter')
	await a.locator('.lan-bubble__text', { hasText: 'Hello from A' }).waitFor({ timeout: STEP_MS })
	// B's conversation with A is not open: the rail counts the text there.
	const unread = b.locator('.lan-device--paired .lan-device__unread')
	await unread.waitFor({ timeout: STEP_MS })
	assert.equal(await unread.innerText(), '1')
	await b.locator('.lan-device--paired').first().click()
	await unread.waitFor({ state: 'detached' })
	await b.locator('.lan-bubble__text', { hasText: 'Hello from A' }).waitFor({ timeout: STEP_MS })

	// A file B's user accepts; B's timeline has it with "Open folder".
	const outbox = await workspace.dir('quenmoor-e2e-outbox-')
	const report = path.join(outbox, 'report.pdf')
	await writeFile(report, Buffer.alloc(300_000, 7))
	await copyFiles([report])
	await pasteFiles(a)
	const incoming = b.locator('#lan-incoming')
	await incoming.getByText('report.pdf').waitFor({ timeout: STEP_MS })
	await incoming.getByRole('button', { name: 'Accept' }).click()
	await item(b, 'report.pdf').and(b.locator('[data-state="COMPLETED"]')).waitFor({ timeout: STEP_MS })
	await item(a, 'report.pdf').and(a.locator('[data-state="COMPLETED"]')).waitFor({ timeout: STEP_MS })
	assert.equal(await digest(path.join(clients.b.inbox, 'report.pdf')), await digest(report))
	await item(b, 'report.pdf').locator('.lan-bubble').click({ button: 'right' })
	const reveal = b.getByRole('menuitem', { name: 'Open folder' })
	assert.equal(await reveal.isEnabled(), true)
	await b.keyboard.press('Escape')

	// Screenshots of a conversation, light and dark.
	for (const theme of ['light', 'dark']) {
		await a.evaluate(value => document.documentElement.setAttribute('data-theme', value), theme)
		await screenshot(a, `lan-conversation-${theme}`)
	}
	await a.setViewportSize({ width: 1280, height: 800 })
	await screenshot(a, 'lan-conversation-1280')
	await a.setViewportSize({ width: 980, height: 760 })

	// A's large file, accepted once by B's user, is paused while it runs:
	// both sides read Paused. Resumed, it goes on without a second question
	// and arrives whole.
	const large = path.join(outbox, 'large.bin')
	await sparseFile(large, LARGE_FILE_BYTES)
	await copyFiles([large])
	await pasteFiles(a)
	await incoming.getByText('large.bin').waitFor({ timeout: STEP_MS })
	await item(a, 'large.bin').waitFor({ timeout: STEP_MS })
	await followControls(a, 'large.bin')
	await incoming.getByRole('button', { name: 'Accept' }).click()
	const release = await holdReceiver(a, 'large.bin')
	try {
		await item(a, 'large.bin').getByRole('button', { name: 'Pause' }).click({ timeout: STEP_MS })
		await item(a, 'large.bin').and(a.locator('[data-state="PAUSED"]')).waitFor({ timeout: STEP_MS })
		await screenshot(a, 'lan-transfer-paused')
	} finally {
		release()
	}
	const pausedThere = item(b, 'large.bin').and(b.locator('[data-state="PAUSED"]'))
	await pausedThere.waitFor({ timeout: STEP_MS })
	assert.match(await pausedThere.innerText(), /Paused/)
	assert.equal(await pausedThere.getByRole('button', { name: 'Resume' }).count(), 0)
	await item(a, 'large.bin').getByRole('button', { name: 'Resume' }).click()
	await item(a, 'large.bin').and(a.locator('[data-state="COMPLETED"]')).waitFor({ timeout: STEP_MS * 2 })
	await item(b, 'large.bin').and(b.locator('[data-state="COMPLETED"]')).waitFor({ timeout: STEP_MS })
	assert.equal(await incoming.isVisible(), false)
	// From the offer to the end, through the pause and the resume, Pause and
	// Resume were one button and neither it nor Cancel moved.
	const seen = await controlsSeen(a, 'large.bin')
	assert.deepEqual(seen.replaced, [])
	assert.equal(seen.boxes.first?.length, 1, `Pause and Resume stood at ${JSON.stringify(seen.boxes.first)}`)
	assert.equal(seen.boxes.last?.length, 1, `Cancel stood at ${JSON.stringify(seen.boxes.last)}`)
	assert.equal(await digest(path.join(clients.b.inbox, 'large.bin')), await digest(large))

	// Paused and then cancelled by A: B reads Canceled and keeps nothing.
	const dropped = path.join(outbox, 'dropped.bin')
	await sparseFile(dropped, LARGE_FILE_BYTES)
	await copyFiles([dropped])
	await pasteFiles(a)
	await incoming.getByText('dropped.bin').waitFor({ timeout: STEP_MS })
	await incoming.getByRole('button', { name: 'Accept' }).click()
	const releaseAgain = await holdReceiver(a, 'dropped.bin')
	try {
		await item(a, 'dropped.bin').getByRole('button', { name: 'Pause' }).click({ timeout: STEP_MS })
		await item(a, 'dropped.bin').and(a.locator('[data-state="PAUSED"]')).waitFor({ timeout: STEP_MS })
	} finally {
		releaseAgain()
	}
	await item(b, 'dropped.bin').and(b.locator('[data-state="PAUSED"]')).waitFor({ timeout: STEP_MS })
	await item(a, 'dropped.bin').getByRole('button', { name: 'Cancel' }).click()
	const cancelledThere = item(b, 'dropped.bin').and(b.locator('[data-state="CANCELED"]'))
	await cancelledThere.waitFor({ timeout: STEP_MS })
	assert.match(await cancelledThere.innerText(), /Canceled/)
	assert.deepEqual((await readdir(clients.b.inbox)).filter(name => name.startsWith('dropped')), [])

	// B lets paired devices send without asking: A's next file arrives
	// without a question.
	await b.getByRole('button', { name: 'LAN sharing settings' }).click()
	await b.locator('#lan-settings input[name="autoAcceptTrusted"]').check()
	await b.locator('#lan-settings').getByRole('button', { name: 'Save' }).click()
	await b.locator('#lan-settings').waitFor({ state: 'hidden', timeout: STEP_MS })
	const quick = path.join(outbox, 'quick.txt')
	await writeFile(quick, 'no question\n')
	await copyFiles([quick])
	await pasteFiles(a)
	await item(b, 'quick.txt').and(b.locator('[data-state="COMPLETED"]')).waitFor({ timeout: STEP_MS })
	assert.equal(await incoming.isVisible(), false)

	// B asks again and declines: A's timeline shows the send declined.
	await b.getByRole('button', { name: 'LAN sharing settings' }).click()
	await b.locator('#lan-settings input[name="autoAcceptTrusted"]').uncheck()
	await b.locator('#lan-settings').getByRole('button', { name: 'Save' }).click()
	await b.locator('#lan-settings').waitFor({ state: 'hidden', timeout: STEP_MS })
	const notes = path.join(outbox, 'notes.txt')
	await writeFile(notes, 'not wanted\n')
	await copyFiles([notes])
	await pasteFiles(a)
	await incoming.getByText('notes.txt').waitFor({ timeout: STEP_MS })
	await incoming.locator('.base-dialog__footer').getByRole('button', { name: 'Reject' }).click()
	const declined = item(a, 'notes.txt').and(a.locator(':is([data-state="FAILED"], [data-state="CANCELED"])'))
	await declined.waitFor({ timeout: STEP_MS })
	assert.match(await declined.innerText(), /Failed|Canceled/)
	await declined.getByRole('button', { name: 'Send again' }).waitFor()

	// A takes a new name: B's rail shows it without a sync.
	await a.getByRole('button', { name: 'LAN sharing settings' }).click()
	await a.locator('#lan-settings input[name="alias"]').fill('Alpha Renamed')
	await a.locator('#lan-settings').getByRole('button', { name: 'Save' }).click()
	await a.locator('#lan-settings').waitFor({ state: 'hidden', timeout: STEP_MS })
	await b.locator('.lan-device--paired .lan-device__alias', { hasText: 'Alpha Renamed' }).waitFor({ timeout: STEP_MS })

	// Unpair from A: B leaves A's paired group, and A leaves B's.
	await a.locator('.lan-chat__header').getByRole('button', { name: 'Unpair' }).click()
	await a.getByRole('alertdialog').getByRole('button', { name: 'Unpair' }).click()
	await paired.first().waitFor({ state: 'detached', timeout: STEP_MS })
	await b.locator('.lan-device--paired').first().waitFor({ state: 'detached', timeout: STEP_MS })
	// A's conversation closes once its pairing has gone.
	await a.locator('.lan-chat--empty').waitFor({ timeout: STEP_MS })
	assert.deepEqual(browser.errors.filter(text => !text.includes('Failed to load resource')), [])
}

test('a LocalSend v2 sender offers a file; the user accepts it on another page and it is saved', { timeout: TEST_TIMEOUT_MS, skip }, async () => {
	const b = clients.b.page
	const port = Number(await portOf(b))
	await b.click('[data-page="home"]')

	const outbox = await workspace.dir('quenmoor-e2e-localsend-')
	const photo = path.join(outbox, 'holiday.jpg')
	await writeFile(photo, Buffer.alloc(14_950, 3))
	// A right-to-left override and control characters in the alias would
	// turn "14.6 KB" beside it into "BK 6.41".
	const sending = sendFile({ host: '127.0.0.1', port, file: photo, alias: 'Phone of Dana\u202E\u0007' })
	const incoming = b.locator('#lan-incoming')
	await incoming.getByText('holiday.jpg').waitFor({ timeout: STEP_MS })
	const from = incoming.locator('.lan-approval__from')
	assert.equal((await from.innerText()).trim(), 'From Phone of Dana · 14.6 KB')
	// The size reads left to right on screen: its first character is left
	// of its last.
	const order = await from.locator('.lan-approval__size').evaluate(element => {
		const text = element.firstChild
		const range = document.createRange()
		range.setStart(text, 0)
		range.setEnd(text, 1)
		const first = range.getBoundingClientRect().left
		range.setStart(text, text.length - 1)
		range.setEnd(text, text.length)
		return { first, last: range.getBoundingClientRect().left }
	})
	assert.ok(order.first < order.last, JSON.stringify(order))
	await incoming.getByRole('button', { name: 'Accept' }).click()
	assert.deepEqual(await withTimeout(sending, STEP_MS, 'LocalSend upload', workspace), { prepare: 200, upload: 200 })
	assert.equal(await digest(path.join(clients.b.inbox, 'holiday.jpg')), await digest(photo))
})
