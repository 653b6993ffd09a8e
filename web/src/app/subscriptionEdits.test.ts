import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { memorySettings } from '@/bridge/memorySettings'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useNodesStore } from '@/stores/nodes'
import { addedProfile, SING_BOX, TWO_NODES } from './testing/addedProfile'
import { saveExternalEdit, saveExternalInfo, saveExternalNodes, saveExternalRules } from './subscriptionEdits'

function storedTags(raw: string): string[] {
	return (JSON.parse(raw).outbounds as Array<{ tag: string }>).map(outbound => outbound.tag)
}

describe('source and details save', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})

	it('saves an edited source: converted, kept as the source, the active profile re-activated', async () => {
		const { bridge, subscriptions, record } = await addedProfile(SING_BOX)
		const edited = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'JP-02', server: 'j', server_port: 443, password: 'p' }] })
		const saves = bridge.names().filter(name => name === 'save_profile').length
		await saveExternalEdit(record.id, edited)
		expect(subscriptions.externalProfiles[0]).toMatchObject({ sourceRaw: edited, providerAutoUpdate: true })
		expect(useNodesStore().nodes.map(node => node.id)).toEqual(['JP-02'])
		expect(bridge.names().filter(name => name === 'save_profile').length).toBeGreaterThan(saves)
	})

	it.each([
		['a text without nodes', (id: string) => saveExternalEdit(id, '{"outbounds": []}')],
		['a blank name', (id: string) => saveExternalInfo(id, '  ', '', 0)],
		['a vanished profile', () => saveExternalInfo('gone', 'B', '', 0)],
	])('a refused save (%s) leaves the stored profile as it was', async (_, save) => {
		const { subscriptions } = await addedProfile(SING_BOX)
		const before = JSON.stringify(subscriptions.externalProfiles)
		await expect(save(subscriptions.externalProfiles[0].id)).rejects.toBeDefined()
		expect(JSON.stringify(subscriptions.externalProfiles)).toBe(before)
		expect(useConnectionStateStore().busy).toBe(false)
	})
})

describe('node-list editor save', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})

	it('keeps the listed nodes, adds pasted ones, stops automatic updates and re-activates', async () => {
		const { bridge, subscriptions, record } = await addedProfile(TWO_NODES, {
			convert_subscription: () => JSON.stringify({ outbounds: [{ type: 'vless', tag: 'US-03', server: 'u', server_port: 443, uuid: 'x' }] }),
		})
		await saveExternalNodes(record.id, ['JP-02'], 'vless://x@u:443#US-03\n')
		const [saved] = subscriptions.externalProfiles
		expect(storedTags(saved.raw).slice(0, 2)).toEqual(['JP-02', 'US-03'])
		expect(JSON.parse(saved.raw).outbounds.find((o: { tag: string }) => o.tag === 'select').outbounds).toEqual(['JP-02', 'US-03'])
		expect(saved).toMatchObject({ providerAutoUpdate: false, sourceRaw: TWO_NODES })
		expect(useNodesStore().nodes.map(node => node.id)).toEqual(['JP-02', 'US-03'])
		expect(JSON.parse(String(bridge.calls.filter(call => call.cmd === 'save_subscriptions').at(-1)?.args.data))[0].raw).toBe(saved.raw)
	})

	it.each([
		['every node deleted and nothing pasted', [], '', 'error.subscriptionNoNodes'],
		['a paste without nodes', ['HK-01'], 'nothing here', 'error.noNodesAdded'],
		['a paste whose tag is already kept', ['HK-01'], 'trojan://p@h:443#HK-01', 'error.subscriptionDuplicateTag'],
	])('refuses %s and keeps the stored profile', async (_, kept, pasted, key) => {
		const { subscriptions, record } = await addedProfile(TWO_NODES, {
			convert_subscription: args => String(args.raw).includes('HK-01')
				? JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'x', server_port: 1, password: 'p' }] })
				: JSON.stringify({ outbounds: [] }),
		})
		const before = JSON.stringify(subscriptions.externalProfiles)
		await expect(saveExternalNodes(record.id, kept, pasted)).rejects.toThrow(key)
		expect(JSON.stringify(subscriptions.externalProfiles)).toBe(before)
		expect(useConnectionStateStore().busy).toBe(false)
	})
})

describe('profile rules save', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		memorySettings.clear()
	})

	it('writes the list as the route rules, stops automatic updates and re-activates the active profile', async () => {
		const { bridge, subscriptions, record } = await addedProfile()
		const rules = [{ domain_suffix: ['a.test'], outbound: 'direct' }, { port: [22], action: 'reject' }]
		await saveExternalRules(record.id, JSON.stringify(rules))
		const [saved] = subscriptions.externalProfiles
		expect(JSON.parse(saved.raw).route.rules).toEqual(rules)
		expect(saved).toMatchObject({ providerAutoUpdate: false, sourceRaw: TWO_NODES })
		expect(JSON.parse(subscriptions.rawProfile).route.rules).toEqual(rules)
		expect(JSON.parse(String(bridge.calls.filter(call => call.cmd === 'save_subscriptions').at(-1)?.args.data))[0].raw).toBe(saved.raw)
	})

	it.each([
		['text that is not JSON', '[{', 'error.rulesNotJson', false, false],
		['JSON that is not a list', '{"rules":[]}', 'error.rulesNotArray', false, false],
		['a save while the connection changes', '[]', 'native.connectionBusy', true, false],
		['a removed subscription', '[]', 'error.subscriptionGone', false, true],
	])('refuses %s and keeps the stored profile', async (_, text, key, busy, gone) => {
		const { subscriptions, record } = await addedProfile()
		const before = JSON.stringify(subscriptions.externalProfiles)
		useConnectionStateStore().$patch({ busy })
		await expect(saveExternalRules(gone ? 'elsewhere' : record.id, text)).rejects.toThrow(key)
		expect(JSON.stringify(subscriptions.externalProfiles)).toBe(before)
		expect(useConnectionStateStore().busy).toBe(busy)
	})
})
