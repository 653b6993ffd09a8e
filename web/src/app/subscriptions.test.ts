import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { confirmations } from '@/services/confirmations'
import { notifier } from '@/services/notifier'
import { useChainStore } from '@/stores/chain'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import { useUiStore } from '@/stores/ui'
import {
	addExternal,
	applyLanSyncPayload,
	type NewProfileForm,
	removeExternal,
} from './subscriptions'
import { saveExternalEdit } from './subscriptionEdits'
import { addedProfile, SING_BOX, TWO_NODES } from './testing/addedProfile'

function form(name: string, url: string, autoUpdateHours = 0): NewProfileForm {
	return { name, url, file: null, autoUpdateHours }
}


describe('subscriptions', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})

	it('adds a subscription by URL, stores it, activates it and shows its page', async () => {
		const bridge = installFakeBridge({
			fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: 'upload=1; download=2; total=10; expire=0' }),
		})
		const subscriptions = useSubscriptionsStore()
		subscriptions.openProfileDialog()
		expect(await addExternal(form(' Everyday ', 'https://sub.example/a', 6))).toEqual({ stored: true, added: true, error: '' })
		const [record] = subscriptions.externalProfiles
		expect(record).toMatchObject({ name: 'Everyday', url: 'https://sub.example/a', autoUpdateHours: 6, providerAutoUpdate: true, usage: { upload: 1, download: 2, total: 10, expire: 0 } })
		expect(JSON.parse(String(bridge.calls.find(call => call.cmd === 'save_subscriptions')?.args.data))).toHaveLength(1)
		expect(subscriptions.activeExternalId).toBe(record.id)
		expect(subscriptions.profileKind).toBe('external')
		expect(useNodesStore().selectedNode).toBe('HK-01')
		expect(bridge.names()).toContain('save_profile')
		expect(bridge.subscriptions.active).toBe(record.id)
		expect(useUiStore().tab).toBe('sub')
		expect(subscriptions.profileDialogOpen).toBe(false)
		// Told at once, though this page has not finished starting.
		expect(notifier.current.value?.body).toBe('Using Everyday')
	})

	// Nodes the core would refuse are left out and named; the notice of them
	// is shown only when the rest went in.
	describe('with nodes the core does not run', () => {
		const MIXED = JSON.stringify({ outbounds: [
			{ type: 'vless', tag: 'V', server: 'v', server_port: 443, uuid: 'u', flow: 'xtls-rprx-vision-udp443' },
			{ type: 'trojan', tag: 'T', server: 't', server_port: 443, password: 'p' },
		] })
		// The reason differs from test to test: the notifier shows the same
		// notice only once in a while.
		const handlers = (validate: () => unknown, reason = 'flow: unknown value "xtls-rprx-vision-udp443"') => ({
			fetch_subscription_details: () => ({ raw: MIXED, userinfo: null }),
			check_subscription_nodes: () => [{ tag: 'V', type: 'vless', reason }],
			validate_subscription: validate,
		})

		it('imports the rest and names the node left out with its reason', async () => {
			const bridge = installFakeBridge(handlers(() => null))
			expect(await addExternal(form('Mixed', 'https://sub.example/m'))).toMatchObject({ added: true })
			expect(useNodesStore().nodes.map(node => node.id)).toEqual(['T'])
			const checked = JSON.parse(String(bridge.calls.find(call => call.cmd === 'validate_subscription')?.args.config))
			expect(checked.outbounds.map((outbound: { tag: string }) => outbound.tag)).toEqual(['T', 'direct', 'select'])
			const told = 'The core cannot run one node of this subscription (vless (1: flow: unknown value "xtls-rprx-vision-udp443"))'
			expect(notifier.current.value?.body).toContain(told)
			expect(useLogsStore().logsText).toContain(told)
			notifier.dismissNotice()
			// The card keeps it by the node's name, in the list as stored.
			const [stored] = JSON.parse(bridge.subscriptions.data!)
			expect(stored.leftOut.map((text: string) => useI18nStore().tx(text))).toEqual(['V (vless): flow: unknown value "xtls-rprx-vision-udp443"'])
		})

		it('names the cause a link was left out for in the notice and the activity log alike', async () => {
			const uuid = '1b0c3f0e-6a35-4d0c-9a1e-3c1b8f1d2e01'
			const bridge = installFakeBridge({
				fetch_subscription_details: () => ({ raw: `trojan://p@t.example:443#T\nvless://${uuid}@x.example:443?type=xhttp#X`, userinfo: null }),
				convert_subscription: () => JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'T', server: 't.example', server_port: 443, password: 'p' }] }),
				check_subscription_nodes: () => [],
				validate_subscription: () => null,
			})
			expect(await addExternal(form('Links', 'https://sub.example/l'))).toMatchObject({ added: true })
			const told = 'The core cannot run one node of this subscription (vless: xhttp transport (1))'
			expect(notifier.current.value?.body).toContain(told)
			expect(useLogsStore().logsText).toContain(told)
			notifier.dismissNotice()
			// The card names the link as the list does, by its fragment.
			const [stored] = JSON.parse(bridge.subscriptions.data!)
			expect(stored.leftOut.map((text: string) => useI18nStore().tx(text))).toEqual(['X (vless): xhttp transport'])
		})

		it.each([
			['the core refuses the rest', 'uuid: missing', false, () => {
				throw new Error('native.configInvalid')
			}, 'native.configInvalid'],
			['the switch it asks for is declined', 'uuid: not a UUID', true, () => null, ''],
		])('tells nothing of an import when %s', async (_, reason, connected, validate, error) => {
			installFakeBridge(handlers(validate, reason))
			if (connected) {
				useConnectionStateStore().$patch({ phase: 'CONNECTED' })
			}
			const before = useLogsStore().rows.length
			const running = addExternal(form('Mixed', 'https://sub.example/m'))
			for (let i = 0; connected && i < 50 && !confirmations.current.value; i++) {
				await new Promise(resolve => setTimeout(resolve, 0))
			}
			if (connected) {
				confirmations.settle(confirmations.current.value!.id, false)
			}
			expect(await running).toEqual({ stored: false, added: false, error })
			expect(useLogsStore().rows.slice(before).map(row => row.text).join('\n')).not.toContain('cannot run')
			expect(notifier.current.value?.body ?? '').not.toContain('cannot run')
		})
	})

	// Importing is using: the converters' select over region groups that pick
	// their member themselves is stored and in use at once, and an import
	// whose use fails leaves the list, the active subscription and the
	// profile shown as they were.
	describe('as one step', () => {
		const REGIONS = JSON.stringify({
			outbounds: [
				{ type: 'trojan', tag: 'HK 1', server: 'h', server_port: 443, password: 'p' },
				{ type: 'trojan', tag: 'JP 1', server: 'j', server_port: 443, password: 'p' },
				{ type: 'clash-url-test', tag: 'HK auto', outbounds: ['HK 1'] },
				{ type: 'clash-url-test', tag: 'JP auto', outbounds: ['JP 1'] },
				{ type: 'selector', tag: 'Manual', outbounds: ['HK auto', 'JP auto'] },
			],
			route: { rules: [{ outbound: 'Manual' }] },
		})
		// The rules end in a select that reaches no node.
		const UNREACHABLE = JSON.stringify({
			outbounds: [
				{ type: 'trojan', tag: 'HK 1', server: 'h', server_port: 443, password: 'p' },
				{ type: 'selector', tag: 'Manual', outbounds: ['direct'] },
				{ type: 'direct', tag: 'direct' },
			],
			route: { rules: [{ outbound: 'Manual' }] },
		})
		const sources = (raws: Record<string, string>) => ({
			fetch_subscription_details: (args: Record<string, unknown>) => ({ raw: raws[String(args.url)], userinfo: null }),
		})

		it('a select over url-test groups is stored and in use, its first group chosen', async () => {
			const bridge = installFakeBridge(sources({ 'https://sub.example/r': REGIONS }))
			expect(await addExternal(form('Regions', 'https://sub.example/r'))).toEqual({ stored: true, added: true, error: '' })
			const [record] = useSubscriptionsStore().externalProfiles
			expect(bridge.subscriptions.active).toBe(record.id)
			expect(useNodesStore().selectedNode).toBe('HK 1')
			const saved = JSON.parse(String(bridge.calls.find(call => call.cmd === 'save_profile')?.args.config))
			expect(saved.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Manual').default).toBe('HK auto')
			expect(notifier.current.value?.body).toBe('Using Regions')
		})

		it.each([
			['its profile cannot be built', UNREACHABLE, {}, 'subscriptions.selectedNodeMissing', false],
			['the native side refuses its profile', SING_BOX, { save_profile: () => {
				throw new Error('native.configInvalid')
			} }, 'native.configInvalid', true],
		])('an import whose use fails because %s leaves no stored or selected record', async (_, raw, failing, error, stores) => {
			const bridge = installFakeBridge(sources({ 'https://sub.example/a': REGIONS, 'https://sub.example/b': raw }))
			const subscriptions = useSubscriptionsStore()
			await addExternal(form('A', 'https://sub.example/a'))
			const [first] = subscriptions.externalProfiles
			for (const [name, handler] of Object.entries(failing)) {
				bridge.handlers.set(name, handler)
			}
			const saves = bridge.names().filter(name => name === 'save_subscriptions').length
			subscriptions.openProfileDialog()
			expect(await addExternal(form('B', 'https://sub.example/b'))).toEqual({ stored: false, added: false, error })
			expect(bridge.names().filter(name => name === 'save_subscriptions').length > saves).toBe(stores)
			expect(JSON.parse(bridge.subscriptions.data!).map((item: { id: string }) => item.id)).toEqual([first.id])
			expect(bridge.subscriptions.active).toBe(first.id)
			expect(subscriptions.externalProfiles.map(item => item.id)).toEqual([first.id])
			expect([subscriptions.storedActiveId, subscriptions.activeExternalId]).toEqual([first.id, first.id])
			expect(useNodesStore().nodes.map(node => node.id)).toEqual(['HK 1', 'JP 1'])
			expect(subscriptions.profileDialogOpen).toBe(true)
		})

		// The disk fills up once the list is written: the profile cannot be
		// stored, nor the list without the new record. What was in use stays
		// in use everywhere, the record stays a card that says so, and the
		// same import again offers to update that card.
		it('an import whose profile and undoing both fail says the record is listed and what is still in use', async () => {
			const bridge = installFakeBridge(sources({ 'https://sub.example/a': REGIONS, 'https://sub.example/b': SING_BOX }))
			const subscriptions = useSubscriptionsStore()
			await addExternal(form('A', 'https://sub.example/a'))
			const [first] = subscriptions.externalProfiles
			const full = () => {
				throw new Error('native.diskFull')
			}
			const saveList = bridge.handlers.get('save_subscriptions')!
			bridge.handlers.set('save_profile', full)
			bridge.handlers.set('save_subscriptions', args => {
				bridge.handlers.set('save_subscriptions', full)
				return saveList(args)
			})
			subscriptions.openProfileDialog()
			const outcome = await addExternal(form('B', 'https://sub.example/b'))
			expect(outcome).toMatchObject({ stored: true, added: false })
			expect(useI18nStore().tx(outcome.error)).toBe('“B” is in your list, but could not be put in use: The disk is full, so the file '
				+ 'could not be written; what was stored before is unchanged. Free some space and try again. “A” is still in use.')
			expect(JSON.parse(bridge.subscriptions.data!).map((item: { name: string }) => item.name)).toEqual(['A', 'B'])
			expect(bridge.subscriptions.active).toBe(first.id)
			expect(useConnectionStateStore().storedProfile?.subscription).toBe(first.id)
			expect([subscriptions.storedActiveId, subscriptions.activeExternalId]).toEqual([first.id, first.id])
			expect(useNodesStore().nodes.map(node => node.id)).toEqual(['HK 1', 'JP 1'])
			const again = addExternal(form('B', 'https://sub.example/b'))
			await vi.waitFor(() => expect(confirmations.current.value?.title).toBe('subscriptions.duplicateTitle'))
			confirmations.settle(confirmations.current.value!.id, false)
			await again
			expect(JSON.parse(bridge.subscriptions.data!)).toHaveLength(2)
		})

		// Another page adds a record once this import stored its own: its
		// change is kept, and the import goes on on the list as it is now.
		it.each(['save_profile', 'activate_subscription'])('an import whose %s meets another page\'s change goes on, once', async command => {
			const bridge = installFakeBridge(sources({ 'https://sub.example/a': REGIONS, 'https://sub.example/b': SING_BOX }))
			const subscriptions = useSubscriptionsStore()
			await addExternal(form('A', 'https://sub.example/a'))
			const own = bridge.handlers.get(command)!
			bridge.handlers.set(command, () => {
				bridge.handlers.set(command, own)
				const stored = JSON.parse(bridge.subscriptions.data!)
				bridge.subscriptions.data = JSON.stringify([...stored, { ...stored[0], id: 'elsewhere', name: 'C', url: 'https://sub.example/c' }])
				bridge.revisions.subscriptions++
				throw new Error('native.stateChanged')
			})
			expect(await addExternal(form('B', 'https://sub.example/b'))).toEqual({ stored: true, added: true, error: '' })
			const stored = JSON.parse(bridge.subscriptions.data!)
			expect(stored.map((item: { name: string }) => item.name)).toEqual(['A', 'B', 'C'])
			expect(bridge.subscriptions.active).toBe(stored[1].id)
			expect(useConnectionStateStore().storedProfile?.subscription).toBe(stored[1].id)
			expect(subscriptions.activeExternalId).toBe(stored[1].id)
		})
	})

	it('names the subscription in use when it changes, not when the one in use is edited', async () => {
		installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }) })
		const subscriptions = useSubscriptionsStore()
		await addExternal(form('A', 'https://sub.example/a'))
		expect(notifier.current.value?.body).toBe('Using A')
		notifier.dismissNotice()
		// Long after: the same notice again would not count as a repeat.
		const later = Date.now() + 10 * 60_000
		vi.spyOn(Date, 'now').mockImplementation(() => later)
		const [record] = subscriptions.externalProfiles
		const edited = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'JP-02', server: 'j', server_port: 443, password: 'p' }] })
		await saveExternalEdit(record.id, edited)
		expect(useNodesStore().nodes.map(node => node.id)).toEqual(['JP-02'])
		expect(notifier.current.value?.body ?? '').not.toMatch(/^Using/)
		await addExternal(form('B', 'https://sub.example/b'))
		expect(notifier.current.value?.body).toBe('Using B')
		vi.restoreAllMocks()
	})

	it.each([
		['no name', '', 'https://sub.example/a', 'subscriptions.formIncomplete'],
		['no URL and no file', 'A', '', 'subscriptions.formIncomplete'],
		['a clash link that is not an import', 'A', 'clash://other', 'deepLink.rejected'],
	])('refuses %s', async (_, name, url, key) => {
		const bridge = installFakeBridge()
		expect(await addExternal(form(name, url))).toEqual({ stored: false, added: false, error: key })
		expect(bridge.calls).toEqual([])
	})

	it('asks before switching while connected and ends disconnected', async () => {
		const bridge = installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }) })
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		const running = addExternal(form('A', 'https://sub.example/a'))
		for (let i = 0; i < 50 && !confirmations.current.value; i++) {
			await new Promise(resolve => setTimeout(resolve, 0))
		}
		expect(confirmations.current.value?.title).toBe('confirmation.switchTitle')
		confirmations.settle(confirmations.current.value!.id, true)
		await running
		expect(bridge.names()).toContain('disconnect')
		expect(bridge.names()).not.toContain('connect')
		expect(useConnectionStateStore().phase).toBe('IDLE')
	})

	it('while connected, an address that does not check out is refused before anything is asked', async () => {
		const bridge = installFakeBridge({
			fetch_subscription_details: () => {
				throw 'native.subscriptionFetchFailed'
			},
		})
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		expect(await addExternal(form('A', 'https://sub.example/broken'))).toEqual({ stored: false, added: false, error: 'native.subscriptionFetchFailed' })
		expect(confirmations.current.value).toBeNull()
		expect(bridge.names()).not.toContain('disconnect')
		expect(useConnectionStateStore().phase).toBe('CONNECTED')
	})

	it.each([
		['refreshes the one in the list', true, 2],
		['leaves everything as it was', false, 1],
	])('the same name and address again offers to update the card instead; accepted it %s', async (_, accept, downloads) => {
		const bridge = installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }) })
		const subscriptions = useSubscriptionsStore()
		await addExternal(form('A', 'https://sub.example/a'))
		const [first] = subscriptions.externalProfiles
		const adding = addExternal(form(' A ', 'https://sub.example/a '))
		await vi.waitFor(() => expect(confirmations.current.value?.title).toBe('subscriptions.duplicateTitle'))
		expect(confirmations.current.value?.confirmLabel).toBe('subscriptions.updateSubscription')
		confirmations.settle(confirmations.current.value!.id, accept)
		expect((await adding).error).toBe('')
		expect(subscriptions.externalProfiles.map(item => item.id)).toEqual([first.id])
		expect(bridge.names().filter(name => name === 'fetch_subscription_details')).toHaveLength(downloads)
		expect(JSON.parse(String(bridge.calls.filter(call => call.cmd === 'save_subscriptions').at(-1)?.args.data))).toHaveLength(1)
	})

	it('removing the active subscription clears the native profile', async () => {
		const bridge = installFakeBridge({ fetch_subscription_details: () => ({ raw: SING_BOX, userinfo: null }), clear_profile: () => null })
		const subscriptions = useSubscriptionsStore()
		await addExternal(form('A', 'https://sub.example/a'))
		const removing = removeExternal(subscriptions.externalProfiles[0])
		for (let i = 0; i < 50 && !confirmations.current.value; i++) {
			await new Promise(resolve => setTimeout(resolve, 0))
		}
		expect(confirmations.current.value?.details).toEqual(['confirmation.activeSubscription'])
		confirmations.settle(confirmations.current.value!.id, true)
		await removing
		expect(bridge.names()).toContain('clear_profile')
		expect(subscriptions.externalProfiles).toEqual([])
		expect(subscriptions.profileKind).toBe('velmora')
		expect(useNodesStore().nodes).toEqual([])
	})

})

describe('applying a LAN sync payload', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})

	function payload(subs: unknown[], sel: Record<string, unknown> = {}): string {
		return JSON.stringify({ v: 1, subs, sel: { activeUrl: null, activeName: null, node: null, chain: [], ...sel } })
	}

	it('updates the matching record, appends new ones, skips what does not convert and follows the peer\'s choice', async () => {
		const { bridge, subscriptions, record } = await addedProfile(SING_BOX)
		useConnectionStateStore().$patch({ phase: 'CONNECTED' })
		const count = await applyLanSyncPayload(payload([
			{ name: 'A from peer', url: 'https://sub.example/a', content: TWO_NODES },
			{ name: 'Broken', url: 'https://sub.example/b', content: '{"outbounds": []}' },
			{ name: 'Office', url: '', content: SING_BOX },
		], { activeUrl: 'https://sub.example/a', node: 'JP-02', chain: ['HK-01', 'gone', 'JP-02'] }))

		expect(count).toBe(2)
		expect(subscriptions.externalProfiles.map(item => [item.name, item.url])).toEqual([['A from peer', 'https://sub.example/a'], ['Office', '']])
		expect(subscriptions.externalProfiles[0]).toMatchObject({ id: record.id, sourceRaw: TWO_NODES, autoUpdateHours: 0 })
		expect(subscriptions.activeExternalId).toBe(record.id)
		expect(useNodesStore().selectedNode).toBe('JP-02')
		expect(useChainStore().chain).toEqual(['HK-01', 'JP-02'])
		const names = bridge.names()
		expect(names.lastIndexOf('connect')).toBeGreaterThan(names.lastIndexOf('disconnect'))
		expect(names.lastIndexOf('connect')).toBeGreaterThan(names.lastIndexOf('save_profile'))
		expect(useConnectionStateStore().busy).toBe(false)
	})

	it.each([
		['a text that is not JSON', 'nope', 'lan.syncBadPayload'],
		['another version', JSON.stringify({ v: 2, subs: [] }), 'lan.syncBadPayload'],
	])('refuses %s without storing anything', async (_, text, key) => {
		const bridge = installFakeBridge()
		await expect(applyLanSyncPayload(text)).rejects.toThrow(key)
		expect(bridge.names()).not.toContain('save_subscriptions')
	})

	it('refuses while another operation runs', async () => {
		const bridge = installFakeBridge()
		useConnectionStateStore().$patch({ busy: true })
		await expect(applyLanSyncPayload(payload([]))).rejects.toThrow('native.connectionBusy')
		expect(bridge.names()).not.toContain('save_subscriptions')
		expect(useConnectionStateStore().busy).toBe(true)
	})
})
