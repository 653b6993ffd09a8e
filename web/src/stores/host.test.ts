import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const host = vi.hoisted(() => ({
	handlers: new Map<string, (payload: unknown) => void>(),
	disconnect: null as (() => void) | null,
	connection: vi.fn(),
	getVersion: vi.fn(),
	unlisten: vi.fn(),
}))

vi.mock('@/bridge/host', () => ({
	isNative: true,
	connection: host.connection,
	getVersion: host.getVersion,
	listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
		host.handlers.set(event, handler)
		return host.unlisten
	}),
	onDisconnect: (callback: () => void) => {
		host.disconnect = callback
	},
}))

const { DEEP_LINK_EVENT, useHostStore } = await import('./host')

describe('host store', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		host.handlers.clear()
		host.connection.mockResolvedValue({ label: 'main' })
		host.getVersion.mockResolvedValue('0.1.13')
	})

	it('connects once, listens for deep links first and shows the version', async () => {
		const store = useHostStore()
		expect(store.statusLine).toBe('connecting')
		await Promise.all([store.start(), store.start()])
		expect(host.connection).toHaveBeenCalledOnce()
		expect(store.host).toEqual({ label: 'main', connected: true })
		expect(store.statusLine).toBe('connected 0.1.13')

		host.handlers.get(DEEP_LINK_EVENT)?.(['quenmoor://a', 'quenmoor://b'])
		expect(store.lastEvent).toBe('quenmoor://a quenmoor://b')
		host.handlers.get(DEEP_LINK_EVENT)?.('quenmoor://c')
		expect(store.lastEvent).toBe('quenmoor://c')

		host.disconnect?.()
		expect(store.statusLine).toBe('disconnected')
		expect(store.host.connected).toBe(false)
		store.stop()
		expect(host.unlisten).toHaveBeenCalledOnce()
	})

	it('shows the failure text when the bridge cannot connect', async () => {
		host.getVersion.mockRejectedValue('plugin:app|version not allowed')
		const store = useHostStore()
		await store.start()
		expect(store.statusLine).toBe('failed: plugin:app|version not allowed')
		expect(store.host.connected).toBe(false)
	})
})
