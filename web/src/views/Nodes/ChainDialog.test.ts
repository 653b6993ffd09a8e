import { flushPromises, mount as mountNow, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { tell } from '@/app/notices'
import type { ProfileNode } from '@/domain/subscription/normalize'
import { useChainStore } from '@/stores/chain'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { type FakeBridge, type Handler, installFakeBridge } from '@/stores/testing/fakeBridge'
import ChainDialog from './ChainDialog.vue'

// What the page tells the user, per test.
vi.mock('@/app/notices', async importOriginal => ({ ...await importOriginal<typeof import('@/app/notices')>(), tell: vi.fn() }))

const SETTLED = { timeout: 10_000 }
const TAGS = ['A', 'B', 'C', 'D']

function node(id: string): ProfileNode {
	return {
		id, name: `Node ${id}`, region: '', host: '127.0.0.1', port: 1, protocol: 'trojan', agentOnline: true,
		appliedConfigVersion: 0, latestConfigVersion: 0,
	}
}

function profile(extra: Record<string, Handler> = {}): FakeBridge {
	const bridge = installFakeBridge({ begin_probe: () => 'session-1', end_probe: () => null, ...extra })
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: JSON.stringify({
		outbounds: [
			...TAGS.map((tag, i) => ({ type: 'trojan', tag, server: '127.0.0.1', server_port: 1000 + i, password: 'p' })),
			{ type: 'selector', tag: 'select', outbounds: TAGS },
		],
	}) })
	const nodes = useNodesStore()
	nodes.setNodes(TAGS.map(node))
	nodes.$patch({ selectedNode: 'A' })
	return bridge
}

// The dialog fills its working chain once mounted.
async function open(): Promise<VueWrapper> {
	const dialog = mountNow(ChainDialog)
	await flushPromises()
	return dialog
}

const rows = (dialog: VueWrapper) => dialog.findAll('.chain-row').map(row => ({
	name: row.get('.chain-row__name').text(),
	role: row.get('.chain-row__role').text(),
	kind: ['is-entry', 'is-relay', 'is-exit'].find(kind => row.classes().includes(kind)) ?? '',
}))

const names = (dialog: VueWrapper) => rows(dialog).map(row => row.name)
const button = (dialog: VueWrapper, text: string) => {
	const found = dialog.findAll('button').find(item => item.text() === text)
	if (!found) {
		throw new Error(`no button ${text}`)
	}
	return found
}
const nameInput = (dialog: VueWrapper) => dialog.get<HTMLInputElement>('.chain-dialog__name')

async function choose(dialog: VueWrapper, menuLabel: string, option: string): Promise<void> {
	await dialog.get(`[role="combobox"][aria-label="${menuLabel}"]`).trigger('click')
	const item = dialog.findAll('[role="option"]').find(entry => entry.text().startsWith(option))
	if (!item) {
		throw new Error(`no option ${option}`)
	}
	await item.trigger('click')
}

describe('chain dialog', { timeout: 30_000 }, () => {
	beforeEach(() => setActivePinia(createPinia()))

	it.each([
		['the saved chain equal to the applied one', ['B', 'C'], 'Second', ['Node B', 'Node C'], 'Second'],
		['the first saved chain when none is applied', [], 'First', ['Node A', 'Node B'], 'First'],
		['a new chain of the applied nodes when no saved chain matches', ['C', 'A'], '', ['Node C', 'Node A'], 'New chain'],
	])('opens with %s', async (_, applied, name, shown, menu) => {
		profile()
		const chain = useChainStore()
		chain.$patch({ chainGroups: [{ id: 'g1', name: 'First', nodes: ['A', 'B'] }, { id: 'g2', name: 'Second', nodes: ['B', 'C'] }] })
		chain.$patch({ chain: applied })
		const dialog = await open()
		expect(names(dialog)).toEqual(shown)
		expect(nameInput(dialog).element.value).toBe(name)
		expect(dialog.get('[role="combobox"][aria-label="Chain groups"]').text()).toBe(menu)
	})

	it('builds a chain: roles, summary, removal and clearing', async () => {
		profile()
		const dialog = await open()
		expect(dialog.text()).toContain('Add at least two nodes')
		expect(button(dialog, 'Test chain').attributes('disabled')).toBeDefined()
		await choose(dialog, 'Add', 'Node A')
		expect(rows(dialog)).toEqual([{ name: 'Node A', role: 'Node', kind: '' }])
		expect(dialog.get('.chain-dialog__summary').text()).toContain('Traffic goes through the nodes from entry to exit.')
		await choose(dialog, 'Add', 'Node C')
		await choose(dialog, 'Add', 'Node B')
		expect(rows(dialog)).toEqual([
			{ name: 'Node A', role: 'Entry', kind: 'is-entry' },
			{ name: 'Node C', role: 'Relay', kind: 'is-relay' },
			{ name: 'Node B', role: 'Exit', kind: 'is-exit' },
		])
		expect(dialog.get('.chain-dialog__summary span').text()).toBe('This device → Node A → Node C → Node B → Destination')
		await dialog.get('[role="combobox"][aria-label="Add"]').trigger('click')
		expect(dialog.findAll('[role="option"]').map(option => option.text())).toEqual(['Add', 'Node D'])
		await dialog.get('[role="combobox"][aria-label="Add"]').trigger('click')

		await dialog.findAll('.chain-row')[1].findAll('button').find(item => item.text() === 'Remove')!.trigger('click')
		expect(names(dialog)).toEqual(['Node A', 'Node B'])
		await button(dialog, 'Clear chain').trigger('click')
		expect(names(dialog)).toEqual([])
		expect(button(dialog, 'Clear chain').attributes('disabled')).toBeDefined()
	})

	it('moves a row by dragging its grip onto another row', async () => {
		profile()
		useChainStore().$patch({ chain: ['A', 'B', 'C'] })
		const dialog = await open()
		dialog.findAll('.chain-row').forEach((row, index) => {
			row.element.getBoundingClientRect = () => ({ top: index * 40, bottom: index * 40 + 36 }) as DOMRect
		})
		await dialog.findAll('.chain-row__grip')[0].trigger('pointerdown')
		await dialog.get('.chain-dialog').trigger('pointermove', { clientY: 90 })
		await dialog.get('.chain-dialog').trigger('pointerup')
		expect(names(dialog)).toEqual(['Node B', 'Node C', 'Node A'])
		expect(rows(dialog).map(row => row.kind)).toEqual(['is-entry', 'is-relay', 'is-exit'])
		await dialog.get('.chain-dialog').trigger('pointermove', { clientY: 10 })
		expect(names(dialog)).toEqual(['Node B', 'Node C', 'Node A'])
	})

	it('tests the working chain through its exit node and shows the delay', async () => {
		const bridge = profile({ probe_delay: () => ({ delay: 123, coldDelay: 200, warmed: true }) })
		useChainStore().$patch({ chain: ['A', 'B', 'C'] })
		const dialog = await open()
		await button(dialog, 'Test chain').trigger('click')
		await vi.waitFor(() => expect(dialog.find('.chain-dialog__summary .pill').exists()).toBe(true), SETTLED)
		expect(dialog.get('.chain-dialog__summary .pill').text()).toBe('123 ms')
		expect(dialog.get('.chain-dialog__summary .pill').classes()).toContain('fair')
		const begin = bridge.calls.find(call => call.cmd === 'begin_probe')
		expect(begin?.args.tags).toEqual(['C'])
		const detours = Object.fromEntries((JSON.parse(String(begin?.args.config)).outbounds as Array<{ tag: string, detour?: string }>)
			.filter(outbound => TAGS.includes(outbound.tag)).map(outbound => [outbound.tag, outbound.detour ?? '']))
		expect(detours).toEqual({ A: '', B: 'A', C: 'B', D: '' })

		await choose(dialog, 'Add', 'Node D')
		expect(dialog.find('.chain-dialog__summary .pill').exists()).toBe(false)
	})

	it('a failed chain test shows the failure and the translated reason', async () => {
		profile({ probe_delay: () => Promise.reject('native.probeTimedOut') })
		useChainStore().$patch({ chain: ['A', 'B'] })
		const dialog = await open()
		await button(dialog, 'Test chain').trigger('click')
		await vi.waitFor(() => expect(dialog.text()).toContain('The chain test failed'), SETTLED)
		expect(dialog.get('.chain-dialog__error').text()).toBe('Handshake or request timed out. Retry the test or try connecting.')
		expect(button(dialog, 'Test chain').attributes('disabled')).toBeUndefined()
	})

	it('pressing the test button during a test stops it', async () => {
		const bridge = profile({ probe_delay: () => new Promise(() => undefined) })
		useChainStore().$patch({ chain: ['A', 'B'] })
		const dialog = await open()
		await button(dialog, 'Test chain').trigger('click')
		await vi.waitFor(() => expect(bridge.names()).toContain('probe_delay'), SETTLED)
		await flushPromises()
		await button(dialog, 'Testing…').trigger('click')
		await vi.waitFor(() => expect(bridge.names()).toContain('end_probe'), SETTLED)
		expect(button(dialog, 'Test chain').exists()).toBe(true)
		expect(dialog.find('.chain-dialog__error').exists()).toBe(false)
	})

	it('saves, renames and deletes chain groups', async () => {
		profile()
		const chain = useChainStore()
		chain.$patch({ chainGroups: [{ id: 'g1', name: 'First', nodes: ['A', 'B'] }] })
		chain.$patch({ chain: ['C', 'D'] })
		const dialog = await open()
		expect(button(dialog, 'Save group').attributes('disabled')).toBeDefined()
		expect(button(dialog, 'Delete group').attributes('disabled')).toBeDefined()
		await nameInput(dialog).setValue('  Late  ')
		await button(dialog, 'Save group').trigger('click')
		expect(chain.chainGroups.map(group => [group.name, group.nodes])).toEqual([['First', ['A', 'B']], ['Late', ['C', 'D']]])
		const savedId = chain.chainGroups[1].id
		expect(savedId).toMatch(/^g[0-9a-z]+$/)

		await nameInput(dialog).setValue('Later')
		await button(dialog, 'Save group').trigger('click')
		expect(chain.chainGroups.map(group => [group.id, group.name])).toEqual([['g1', 'First'], [savedId, 'Later']])

		await button(dialog, 'Delete group').trigger('click')
		expect(chain.chainGroups.map(group => group.id)).toEqual(['g1'])
		expect(names(dialog)).toEqual(['Node A', 'Node B'])
		expect(nameInput(dialog).element.value).toBe('First')
		await button(dialog, 'Delete group').trigger('click')
		expect(chain.chainGroups).toEqual([])
		expect(names(dialog)).toEqual([])
		expect(dialog.get('[role="combobox"][aria-label="Chain groups"]').text()).toBe('New chain')
	})

	it('applies the working chain: saves it when named, makes the exit the selected node and closes', async () => {
		const bridge = profile()
		const dialog = await open()
		await choose(dialog, 'Add', 'Node B')
		expect(button(dialog, 'Turn off').attributes('disabled')).toBeDefined()
		await choose(dialog, 'Add', 'Node D')
		await nameInput(dialog).setValue('Work')
		await button(dialog, 'Apply').trigger('click')
		await vi.waitFor(() => expect(dialog.emitted('close')).toHaveLength(1), SETTLED)
		const chain = useChainStore()
		expect(chain.chain).toEqual(['B', 'D'])
		expect(chain.chainGroups.map(group => [group.name, group.nodes])).toEqual([['Work', ['B', 'D']]])
		expect(useNodesStore().selectedNode).toBe('D')
		expect(bridge.names()).toContain('save_profile')
		expect(tell).toHaveBeenLastCalledWith('nodes.chainApplied')
	})

	// With no node picked there is nothing to build; the change is still said.
	it.each([['with a node picked', 'A'], ['with none picked', '']])('with a chain applied, a single node turns the chain off, %s', async (_case, picked) => {
		profile()
		useNodesStore().$patch({ selectedNode: picked })
		useChainStore().$patch({ chain: ['A', 'B'] })
		const dialog = await open()
		await dialog.findAll('.chain-row')[1].findAll('button').find(item => item.text() === 'Remove')!.trigger('click')
		await button(dialog, 'Turn off').trigger('click')
		await vi.waitFor(() => expect(dialog.emitted('close')).toHaveLength(1), SETTLED)
		expect(useChainStore().chainActive).toBe(false)
		expect(tell).toHaveBeenLastCalledWith('nodes.chainCleared')
	})

	it('does not apply while another operation runs', async () => {
		profile()
		useChainStore().$patch({ chain: ['A', 'B'] })
		useConnectionStateStore().$patch({ busy: true })
		const dialog = await open()
		expect(button(dialog, 'Apply').attributes('disabled')).toBeDefined()
	})

	it.each([
		['Escape', (dialog: VueWrapper) => dialog.get('dialog').trigger('cancel')],
		['the close button', (dialog: VueWrapper) => dialog.get('.base-dialog__header button').trigger('click')],
		['a click on the backdrop', (dialog: VueWrapper) => dialog.get('dialog').trigger('click')],
	])('%s closes and discards the working chain', async (_, close) => {
		profile()
		useChainStore().$patch({ chain: ['A', 'B'] })
		const dialog = await open()
		await choose(dialog, 'Add', 'Node C')
		await close(dialog)
		expect(dialog.emitted('close')).toHaveLength(1)
		expect(useChainStore().chain).toEqual(['A', 'B'])
		expect(useChainStore().chainGroups).toEqual([])
	})
})
