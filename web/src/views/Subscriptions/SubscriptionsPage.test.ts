import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

import { confirmations } from '@/services/confirmations'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { installFakeBridge } from '@/stores/testing/fakeBridge'
import SubscriptionsPage from './SubscriptionsPage.vue'

const SETTLED = { timeout: 10_000 }
const RAW = JSON.stringify({ outbounds: [{ type: 'trojan', tag: 'HK-01', server: 'h', server_port: 443, password: 'p' }] })

describe('subscriptions page dialogs', { timeout: 30_000 }, () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		installFakeBridge({ lan_start: () => null, lan_refresh_devices: () => null, lan_scan_subnet: () => null })
		useSubscriptionsStore().$patch({ externalProfiles: [{
			id: 'sub-1', name: 'Home', url: 'https://sub.example/a', raw: RAW, sourceRaw: RAW, updatedAt: '2026-01-01T00:00:00.000Z',
		}] })
	})

	it('the context menu lists the node editor after the source editor; its advanced link opens the source editor', async () => {
		const page = mount(SubscriptionsPage, { attachTo: document.body })
		await page.get('[data-subscription="Home"]').trigger('contextmenu', { clientX: 10, clientY: 10 })
		expect(page.findAll('[role="menuitem"]').map(item => item.text())).toEqual([
			'Use this subscription', 'Share subscription', 'Details', 'Edit subscription', 'Nodes', 'Update subscription', 'Remove subscription',
		])
		await page.findAll('[role="menuitem"]')[4].trigger('click')
		await vi.waitFor(() => expect(page.find('#profile-nodes').exists()).toBe(true), SETTLED)
		expect(page.findAll('#profile-nodes .nodes-row__tag').map(row => row.text())).toEqual(['HK-01'])

		await page.get('#profile-nodes-advanced').trigger('click')
		await vi.waitFor(() => expect(page.find('#profile-editor').exists()).toBe(true), SETTLED)
		expect(page.find('#profile-nodes').exists()).toBe(false)
		page.unmount()
	})

	it('a card names what its last import left out, and shows nothing of the kind where a hand-edited list holds no list of texts', async () => {
		const subscriptions = useSubscriptionsStore()
		const [home] = subscriptions.externalProfiles
		subscriptions.setProfiles([
			{ ...home, leftOut: ['{"key":"subscriptions.leftOutNode","values":{"name":{"literal":"Tokyo"},"type":{"literal":"vless"},"reason":{"literal":"xhttp transport"}}}'] },
			{ ...home, id: 'sub-2', name: 'Work', leftOut: 'not a list' as unknown as string[] },
		])
		const page = mount(SubscriptionsPage, { attachTo: document.body })
		const card = page.get('[data-subscription="Home"]')
		expect(card.get('.sub-card__left-out summary').text()).toBe('Left out at the last update (1)')
		expect(card.findAll('.sub-card__left-out li').map(item => item.text())).toEqual(['Tokyo (vless): xhttp transport'])
		expect(page.get('[data-subscription="Work"]').find('.sub-card__left-out').exists()).toBe(false)
		page.unmount()
	})

	it('names the chosen subscription "Selected", and "In use" only the one the connected core runs', async () => {
		const subscriptions = useSubscriptionsStore()
		subscriptions.setProfiles([...subscriptions.externalProfiles, {
			id: 'sub-2', name: 'Work', url: 'https://sub.example/w', raw: RAW, sourceRaw: RAW, updatedAt: '2026-01-01T00:00:00.000Z',
		}])
		subscriptions.showRecord(subscriptions.externalProfiles[0])
		const page = mount(SubscriptionsPage, { attachTo: document.body })
		const badges = () => page.findAll('.sub-card__badge').map(badge => [badge.element.closest('[data-subscription]')?.getAttribute('data-subscription'), badge.text()])
		expect(badges()).toEqual([['Home', 'Selected']])

		const connection = useConnectionStateStore()
		connection.applySnapshot({ phase: 'CONNECTED', message: '', logs: [], profile: { revision: 2, subscription: 'sub-1', node: 'HK-01' } })
		await nextTick()
		expect(badges()).toEqual([['Home', 'In use']])

		// What runs is what the native side says, also when this page shows another.
		connection.applySnapshot({ phase: 'CONNECTED', message: '', logs: [], profile: { revision: 3, subscription: 'sub-2', node: 'HK-01' } })
		await nextTick()
		expect(badges()).toEqual([['Home', 'Selected'], ['Work', 'In use']])

		connection.applySnapshot({ phase: 'IDLE', message: '', logs: [], profile: null })
		await nextTick()
		expect(badges()).toEqual([['Home', 'Selected']])
		page.unmount()
	})

	it('the card\'s menu button opens the same menu as a right click', async () => {
		const page = mount(SubscriptionsPage, { attachTo: document.body })
		await page.get('[data-subscription="Home"] .sub-card__more').trigger('click')
		expect(page.get('.sub-card__more').attributes('aria-label')).toBe('More actions for Home')
		expect(page.findAll('[role="menuitem"]').map(item => item.text())).toContain('Edit subscription')
		expect(page.findAll('[role="menuitem"]').map(item => item.text())).toContain('Details')
		page.unmount()
	})

	it('a confirmed share copies the URL, as its question says, and shows the QR code', async () => {
		const copied: string[] = []
		vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: (text: string) => Promise.resolve(void copied.push(text)) } })
		const page = mount(SubscriptionsPage, { attachTo: document.body })
		await page.get('[data-subscription="Home"] button[aria-label="Share subscription"]').trigger('click')
		await vi.waitFor(() => expect(confirmations.current.value?.title).toBe('confirmation.exposeTitle'), SETTLED)
		confirmations.settle(confirmations.current.value!.id, true)
		await vi.waitFor(() => expect(page.find('#share-dialog [role="status"]').exists()).toBe(true), SETTLED)
		expect(copied).toEqual(['https://sub.example/a'])
		expect(page.get('#share-dialog [role="status"]').text()).toBe('Subscription URL copied')
		expect(page.find('#share-dialog svg.share-qr').exists()).toBe(true)
		vi.unstubAllGlobals()
		page.unmount()
	})

	it('the sync button opens the LAN sync dialog, and closing it drops it', async () => {
		const page = mount(SubscriptionsPage, { attachTo: document.body })
		await page.get('#lan-sync-button').trigger('click')
		await vi.waitFor(() => expect(page.find('#lan-sync').exists()).toBe(true), SETTLED)
		await page.get('#lan-sync .base-dialog__header button').trigger('click')
		await flushPromises()
		expect(page.find('#lan-sync').exists()).toBe(false)
		page.unmount()
	})
})
