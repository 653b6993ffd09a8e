import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { installFakeBridge } from '@/stores/testing/fakeBridge'
import LanApprovals from './LanApprovals.vue'

const FINGERPRINT = '3f9ab27c0d1e5566778899aabbccddeeff00112233445566778899aabbccddee'

function lanBridge() {
	return installFakeBridge({
		lan_start: () => null,
		lan_get_local_device: () => ({ alias: 'A', fingerprint: 'FP-A', deviceType: 'desktop', port: 5, ip: null }),
		lan_get_settings: () => ({ alias: 'A', discoverable: true, acceptIncoming: true, autoAcceptTrusted: false, defaultSaveDir: '/d', maxConcurrent: 2 }),
		lan_list_transfers: () => [],
		lan_list_trusted: () => [],
		lan_refresh_devices: () => null,
		lan_get_conversation: () => [],
	})
}

// A name is whatever the asking device calls itself: the question names the
// address it came from and its certificate's code as well.
describe('LAN approvals', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('a pairing request names the alias, the address and the certificate code', async () => {
		const bridge = lanBridge()
		const approvals = mount(LanApprovals, { attachTo: document.body })
		await flushPromises()
		bridge.emit('lan://pair', { requestId: 'r1', peerAlias: 'vm', peerFingerprint: FINGERPRINT, peerAddress: '192.0.2.7' })
		await flushPromises()
		const text = approvals.get('#lan-pair-request').text()
		expect(text).toContain('From vm')
		expect(approvals.get('#lan-pair-request .lan-approval__address').text()).toBe('192.0.2.7')
		expect(approvals.get('#lan-pair-request .lan-approval__code').text()).toBe('3F9A B27C')
		expect(text).toContain('Address 192.0.2.7')
		expect(text).toContain('Code 3F9A B27C')
		approvals.unmount()
	})

	it('an offer of files names the sender\'s address and code beside its alias', async () => {
		const bridge = lanBridge()
		const approvals = mount(LanApprovals, { attachTo: document.body })
		await flushPromises()
		bridge.emit('lan://incoming', { taskId: 't1', peerAlias: 'vm', files: [{ name: 'a.txt', size: 3 }], totalSize: 3,
			text: null, peerFingerprint: FINGERPRINT, peerAddress: 'fe80::1' })
		await flushPromises()
		expect(approvals.get('#lan-incoming .lan-approval__address').text()).toBe('fe80::1')
		expect(approvals.get('#lan-incoming .lan-approval__code').text()).toBe('3F9A B27C')
		approvals.unmount()
	})
})
