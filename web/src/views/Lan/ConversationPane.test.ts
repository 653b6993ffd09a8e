import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { TransferRecord } from '@/bridge/types'
import { useLanStore } from '@/stores/lan'
import { type FakeBridge, installFakeBridge } from '@/stores/testing/fakeBridge'
import ConversationPane from './ConversationPane.vue'

const B = 'FP-B'
const SIZE = 512 * 1024 * 1024

function lanBridge(): FakeBridge {
	return installFakeBridge({
		lan_start: () => null,
		lan_get_local_device: () => ({ alias: 'A', fingerprint: 'FP-A', deviceType: 'desktop', port: 5, ip: null }),
		lan_get_settings: () => ({ alias: 'A', discoverable: true, acceptIncoming: true, autoAcceptTrusted: false }),
		lan_list_transfers: () => [],
		lan_list_trusted: () => [{ fingerprint: B, alias: 'B', platform: '', autoAccept: false }],
		lan_refresh_devices: () => null,
		lan_scan_subnet: () => null,
		lan_get_conversation: () => [],
		lan_pause_transfer: () => null,
		lan_resume_transfer: () => null,
	})
}

function record(state: string, direction = 'send'): TransferRecord {
	return { id: 't1', direction, peerAlias: 'B', peerFingerprint: B, fileName: 'large.bin', size: SIZE, savePath: '/out/large.bin', state }
}

// The conversation with B open, its large file offered and waiting.
async function openPane(bridge: FakeBridge, direction = 'send'): Promise<VueWrapper> {
	const lan = useLanStore()
	await lan.start()
	bridge.emit('lan://devices', [{ alias: 'B', fingerprint: B, address: '127.0.0.1', port: 1, trusted: true }])
	lan.selectPeer(B)
	const pane = mount(ConversationPane)
	bridge.emit('lan://transfer', record('WAITING_APPROVAL', direction))
	await flushPromises()
	return pane
}

const controls = (pane: VueWrapper) => pane.get('.lan-item[data-name="large.bin"] .lan-progress__controls').element
const toggle = (pane: VueWrapper) => controls(pane).querySelector('button:not([aria-label="Cancel"])')

describe('a transfer under way in the conversation', () => {
	beforeEach(() => setActivePinia(createPinia()))
	afterEach(() => useLanStore().stopListening())

	// The controls are one set of elements for the transfer's whole run, each
	// in its own place: a click aimed at Pause is never lost to a button
	// swapped or shifted under the pointer by a state or progress update.
	it('keeps its pause button the same element, in the same place, while the send runs, pauses and resumes', async () => {
		const bridge = lanBridge()
		const pane = await openPane(bridge)
		const button = toggle(pane)
		const cancel = controls(pane).querySelector('button[aria-label="Cancel"]')
		expect(button?.getAttribute('aria-label')).toBe('Pause')
		expect(button?.hasAttribute('disabled')).toBe(true)
		const steps: Array<[string, unknown, string, boolean]> = [
			['lan://transfer', record('TRANSFERRING'), 'Pause', false],
			['lan://progress', { taskId: 't1', bytesDone: 8 * 1024 * 1024, bytesTotal: SIZE, speedBps: 0, etaSecs: 0 }, 'Pause', false],
			['lan://progress', { taskId: 't1', bytesDone: 104 * 1024 * 1024, bytesTotal: SIZE, speedBps: 0, etaSecs: 0 }, 'Pause', false],
			['lan://transfer', record('TRANSFERRING'), 'Pause', false],
			['lan://transfer', record('PAUSED'), 'Resume', false],
			['lan://transfer', record('WAITING_APPROVAL'), 'Pause', true],
			['lan://transfer', record('TRANSFERRING'), 'Pause', false],
			['lan://progress', { taskId: 't1', bytesDone: SIZE - 1, bytesTotal: SIZE, speedBps: 0, etaSecs: 0 }, 'Pause', false],
		]
		for (const [event, payload, label, disabled] of steps) {
			bridge.emit(event, payload)
			await flushPromises()
			expect(toggle(pane), `${event} ${JSON.stringify(payload)}`).toBe(button)
			expect(button?.getAttribute('aria-label')).toBe(label)
			expect(button?.hasAttribute('disabled')).toBe(disabled)
			// Nothing of changing length stands before the buttons in their row.
			expect([...controls(pane).children]).toEqual([button, cancel])
		}
	})

	it('pauses with the button while it runs and resumes with the same button once paused', async () => {
		const bridge = lanBridge()
		const pane = await openPane(bridge)
		bridge.emit('lan://transfer', record('TRANSFERRING'))
		await flushPromises()
		await pane.get('.lan-progress__controls button[aria-label="Pause"]').trigger('click')
		bridge.emit('lan://transfer', record('PAUSED'))
		await flushPromises()
		await pane.get('.lan-progress__controls button[aria-label="Resume"]').trigger('click')
		await vi.waitFor(() => expect(bridge.names().filter(name => /^lan_(pause|resume)_transfer$/.test(name)))
			.toEqual(['lan_pause_transfer', 'lan_resume_transfer']))
	})

	it('offers no pause on a file it receives, only the cancel', async () => {
		const bridge = lanBridge()
		const pane = await openPane(bridge, 'receive')
		bridge.emit('lan://transfer', record('TRANSFERRING', 'receive'))
		await flushPromises()
		expect([...controls(pane).querySelectorAll('button')].map(button => button.getAttribute('aria-label'))).toEqual(['Cancel'])
	})

	// The figures change with every update and the state with the transfer:
	// each has a line of its own, so neither wraps into the row of the buttons.
	it('shows the state under the file name and the figures beside the buttons', async () => {
		const bridge = lanBridge()
		const pane = await openPane(bridge)
		bridge.emit('lan://transfer', record('TRANSFERRING'))
		bridge.emit('lan://progress', { taskId: 't1', bytesDone: 104 * 1024 * 1024, bytesTotal: SIZE, speedBps: 0, etaSecs: 0 })
		await flushPromises()
		const item = pane.get('.lan-item[data-name="large.bin"]')
		expect(item.get('.lan-file__line').text().replace(/\s+/g, ' ')).toBe('512.0 MB · Transferring')
		expect(item.get('.lan-progress__figures').text().replace(/\s+/g, ' ')).toBe('104.0 MB / 512.0 MB · 20%')
	})
})
