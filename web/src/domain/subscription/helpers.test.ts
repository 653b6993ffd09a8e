import { describe, expect, it } from 'vitest'

import { englishMessage } from '../../../test-support/messageText'
import { applyProviderOverride } from './providers'
import { regionCode } from './region'
import { parseSubscriptionUserinfo, subscriptionHost, usagePercent, usedTraffic } from './userinfo'

describe('subscription helpers', () => {
	it.each([
		['upload=1; download=2; total=10; expire=0', { upload: 1, download: 2, total: 10, expire: 0 }],
		['upload=1; upload=3; download=2', { download: 2 }],
		['upload=+1; download=2.5; total=10', { total: 10 }],
		['UPLOAD = 5 ;total=x', { upload: 5 }],
		['expire=8640000000001', undefined],
		['', undefined],
		[null, undefined],
	])('usage header %j', (header, usage) => {
		expect(parseSubscriptionUserinfo(header)).toEqual(usage)
	})

	it('derives used traffic and percent', () => {
		const gib = 1024 ** 3
		expect(usedTraffic({ upload: gib, download: 2 * gib })).toBe(3 * gib)
		expect(usagePercent({ upload: gib, download: 2 * gib, total: 10 * gib })).toBe(30)
		expect(usagePercent({ upload: 1, download: 2 })).toBeUndefined()
		expect(usedTraffic({ upload: Number.MAX_SAFE_INTEGER, download: 1 })).toBeUndefined()
	})

	it.each([
		[['nodes.customRegion', 'HK-01'], 'HK'],
		[['', 'xhkx node'], ''],
		[['', '🇯🇵 Japan 03'], 'JP'],
		[['', 'usa-west'], 'US'],
		[['', '英国 02'], 'UK'],
		[['', 'node-de1'], 'DE'],
		// Cities name the region, and a flag names it before any word does.
		[['', 'Tokyo 01'], 'JP'],
		[['', 'Los Angeles 02'], 'US'],
		[['', 'Frankfurt 03'], 'DE'],
		[['', '🇯🇵 relay via HK'], 'JP'],
		[['', '🇬🇧 02'], 'UK'],
		[['', '🇮🇸 Reykjavik'], 'IS'],
		[['', '4th floor'], ''],
	])('region of %j', (texts, code) => {
		expect(regionCode(...texts)).toBe(code)
	})

	it('answers the host of a subscription URL', () => {
		expect(subscriptionHost('https://sub.example:8443/a?t=1')).toBe('sub.example')
		expect(subscriptionHost('not a url')).toBe('')
	})

	it('applies provider overrides, TLS options to TLS nodes only', () => {
		const outbound = { type: 'trojan', tag: 'a', tls: { enabled: true } }
		expect(applyProviderOverride(outbound, { 'udp': false, 'skip-cert-verify': true, 'sni': 's', 'dialer-proxy': 'DIRECT' })).toEqual({
			type: 'trojan', tag: 'a', network: 'tcp', detour: 'direct', tls: { enabled: true, insecure: true, server_name: 's' },
		})
		expect(outbound).toEqual({ type: 'trojan', tag: 'a', tls: { enabled: true } })
		// The provider's nodes without TLS keep their own settings; the rest of
		// the override still reaches them.
		for (const plain of [{ type: 'shadowsocks', tag: 'b' }, { type: 'vmess', tag: 'c', tls: { enabled: false } }]) {
			expect(applyProviderOverride(plain, { 'skip-cert-verify': true, 'sni': 'x', 'udp': false })).toEqual({ ...plain, network: 'tcp' })
		}
		const refusal = (override: Record<string, unknown>) => {
			try {
				applyProviderOverride({ type: 'ss' }, override)
			} catch (error) {
				return englishMessage((error as Error).message)
			}
			throw new Error('no refusal')
		}
		expect(refusal({ sni: 1 })).toContain('override: sni')
		expect(refusal({ 'skip-cert-verify': 'yes' })).toContain('override: skip-cert-verify')
		expect(refusal({ tfo: 'yes' })).toContain('override: tfo')
		expect(refusal({ 'ip-version': 'v4' })).toContain('URI provider override: ip-version')
	})
})
