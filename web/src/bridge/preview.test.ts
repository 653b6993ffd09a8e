import { describe, expect, it, vi } from 'vitest'

import { nextConnectionState, TRANSITION_COUNT } from './connectionTable'
import { BridgeError } from './errors'
import { createPreviewBridge, LogList } from './preview'

function makeBridge(overrides: Partial<Parameters<typeof createPreviewBridge>[0]> = {}) {
	return createPreviewBridge({
		appPolicies: () => ({ 'firefox': 'proxy' }),
		logLine: text => `[log] ${text}`,
		writeSetting: vi.fn(),
		...overrides,
	})
}

async function rejection(promise: Promise<unknown>): Promise<unknown> {
	try {
		await promise
	} catch (error) {
		return error
	}
	throw new Error('expected a rejection')
}

describe('connection transition table', () => {
	it('has the 18 transitions and refuses a missing pair', () => {
		expect(TRANSITION_COUNT).toBe(18)
		expect(nextConnectionState('FAILED', 'retry')).toBe('RECONNECTING')
		expect(() => nextConnectionState('IDLE', 'stop')).toThrow('Invalid connection transition: IDLE + stop')
	})
})

describe('LogList', () => {
	it('keeps the newest lines up to its limit and hands out copies', () => {
		const list = new LogList(2)
		list.add('a')
		list.add('b')
		list.add('c')
		const copy = list.snapshot()
		expect(copy).toEqual(['b', 'c'])
		copy.push('x')
		expect(list.snapshot()).toEqual(['b', 'c'])
		list.clear()
		expect(list.snapshot()).toEqual([])
	})
})

describe('preview bridge', () => {
	it('fails a connect from IDLE and disconnects back to IDLE', async () => {
		const bridge = makeBridge()
		expect(bridge.kind).toBe('mock')
		expect(await bridge.invoke('connection_state')).toEqual({ phase: 'IDLE', message: 'preview.noCore', logs: [] })

		const connected = await bridge.invoke('connect', { mode: 'system' })
		expect(connected).toEqual({ phase: 'FAILED', message: 'preview.cannotConnect', logs: ['[log] preview.cannotConnect'] })

		const again = await bridge.invoke('connect', { mode: 'system' })
		expect(again).toMatchObject({ phase: 'FAILED' })

		const disconnected = await bridge.invoke('disconnect')
		expect(disconnected).toMatchObject({ phase: 'IDLE', message: 'status.disconnected' })
		expect(await bridge.invoke('read_logs')).toEqual([
			'[log] preview.cannotConnect',
			'[log] preview.cannotConnect',
			'[log] status.disconnected',
		])
	})

	it('rejects names it has no handler for with COMMAND_NOT_FOUND', async () => {
		const bridge = makeBridge()
		for (const name of ['detect_other_proxies', 'tun_service_status', 'get_client_setting']) {
			const error = await rejection(bridge.invoke(name))
			expect(error).toBeInstanceOf(BridgeError)
			expect(error).toMatchObject({ code: 'COMMAND_NOT_FOUND', message: `bridge mock: unregistered command ${name}` })
		}
	})

	it('fails desktop-only commands with their UNSUPPORTED keys', async () => {
		const bridge = makeBridge()
		expect(await rejection(bridge.invoke('probe_node', { host: 'a', port: 1 })))
			.toMatchObject({ code: 'UNSUPPORTED', i18nKey: 'preview.latencyNeedsDesktop' })
		expect(await rejection(bridge.invoke('fetch_provider', { url: 'x', format: 'mrs' })))
			.toMatchObject({ code: 'UNSUPPORTED', i18nKey: 'error.conversionDesktopOnly' })
		const flush = await rejection(bridge.invoke('flush_dns_cache'))
		expect(flush).not.toBeInstanceOf(BridgeError)
		expect(flush).toMatchObject({ message: 'secnet.repairDesktopOnly' })
	})

	it('answers what only the native side measures with desktop-only keys and empty figures', async () => {
		const bridge = makeBridge()
		expect(bridge.facilities).toEqual({ probes: false, core: false, settings: false, log: false, desktop: false, window: false })
		const desktopOnly: Array<[string, string]> = [
			['network_check', 'check.desktopOnly'],
			['get_exit_info', 'exit.exitIpChecksAreAvailable'],
			['get_auto_selection', 'preview.probeNeedsDesktop'],
			['set_connection_watch', 'connections.connectionMonitoringIsAvailableIn'],
			['list_connections', 'connections.connectionMonitoringIsAvailableIn'],
			['open_external', 'native.openFailed'],
		]
		for (const [name, key] of desktopOnly) {
			expect(await rejection(bridge.invoke(name))).toMatchObject({ code: 'UNSUPPORTED', i18nKey: key, message: key })
		}
		expect(await bridge.invoke('application_icon', { app: '/usr/bin/curl' })).toBeNull()
		expect(await bridge.invoke('unlock_cancel')).toBeUndefined()
		expect(await bridge.invoke('connection_traffic')).toMatchObject({ running: false, downloadSpeed: 0, history: [] })
	})

	it('stores network settings and hands out fresh defaults', async () => {
		const bridge = makeBridge()
		const settings = await bridge.invoke<{ proxyPort: number }>('load_network_settings')
		expect(settings).toMatchObject({ proxyPort: 2080, allowLan: false, tun: { mtu: 1500, stack: 'sing-tun' } })
		settings.proxyPort = 1
		expect(await bridge.invoke('load_network_settings')).toMatchObject({ proxyPort: 2080 })
		const saved = { ...settings, proxyPort: 7890 }
		expect(await bridge.invoke('save_network_settings', { settings: saved })).toEqual(saved)
		expect(await bridge.invoke('load_network_settings')).toEqual(saved)
	})

	it('writes application policies to the client setting', async () => {
		const writeSetting = vi.fn()
		const bridge = makeBridge({ writeSetting })
		expect(await bridge.invoke('set_application_policy', { app: 'curl', policy: 'direct' }))
			.toEqual({ policies: { firefox: 'proxy', curl: 'direct' }, applied: false, closed: 0 })
		expect(await bridge.invoke('set_application_policy', { app: 'firefox', policy: 'inherit' }))
			.toEqual({ policies: {}, applied: false, closed: 0 })
		expect(writeSetting).toHaveBeenLastCalledWith('appPolicies', {})
	})

	it('fetches subscriptions with the page fetch and refuses non-2xx answers', async () => {
		const fetch = vi.fn(async (url: string | URL | Request) => String(url).endsWith('/missing')
			? new Response('no', { status: 404 })
			: new Response('body', { headers: { 'subscription-userinfo': 'upload=1' } }))
		const bridge = makeBridge({ fetch: fetch as typeof globalThis.fetch })
		expect(await bridge.invoke('fetch_subscription_details', { url: 'http://sub/ok' }))
			.toEqual({ raw: 'body', userinfo: 'upload=1' })
		expect(await bridge.invoke('fetch_provider', { url: 'http://sub/ok', headers: { a: 'b' }, format: 'yaml' })).toBe('body')
		expect(fetch).toHaveBeenLastCalledWith('http://sub/ok', { headers: { a: 'b' } })
		expect(await rejection(bridge.invoke('fetch_subscription', { url: 'http://sub/missing' })))
			.toMatchObject({ message: 'HTTP 404' })
	})

	it('answers the LAN commands and never delivers events', async () => {
		const bridge = makeBridge()
		expect(await bridge.invoke('lan_get_local_device')).toMatchObject({ alias: 'Quenmoor', port: 53317, ip: null })
		expect(await bridge.invoke('lan_list_transfers')).toEqual([])
		expect(await bridge.invoke('lan_stop')).toBeUndefined()
		expect(await rejection(bridge.invoke('lan_send_text', { fingerprint: 'f', text: 't' })))
			.toMatchObject({ i18nKey: 'native.lanNotImplemented' })
		const unlisten = await bridge.listen('lan://devices', () => {
			throw new Error('no event expected')
		})
		unlisten()
	})
})
