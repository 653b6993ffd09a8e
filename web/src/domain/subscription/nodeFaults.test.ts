import { describe, expect, it, vi } from 'vitest'

import { importSubscriptionText } from './importText'
import type { NodeFault } from './nodeFaults'
import { type SkipReport, skipNotices } from './skipped'
import { withEnglishValues } from '../../../test-support/messageText'

// The native side answers, from the core's table of accepted values, every
// outbound the core would refuse; this stand-in knows the two values of the
// published lists that sank whole imports.
const checkNodes = vi.fn(async (config: string): Promise<NodeFault[]> => {
	const { outbounds } = JSON.parse(config) as { outbounds: Array<Record<string, string>> }
	return outbounds.flatMap((outbound): NodeFault[] => {
		if (outbound.flow !== undefined && outbound.flow !== 'xtls-rprx-vision') {
			return [{ tag: outbound.tag, type: outbound.type, reason: `flow: unknown value "${outbound.flow}"` }]
		}
		if (outbound.method === 'ss' || outbound.method === 'chacha20') {
			return [{ tag: outbound.tag, type: outbound.type, reason: `method: unknown value "${outbound.method}"` }]
		}
		if (outbound.type === 'selector' && outbound.default === 'broken') {
			return [{ tag: outbound.tag, type: outbound.type, reason: 'default: not a member of the group' }]
		}
		return []
	})
})

// "vless://u@h:443?flow=X#Name" and "ss://h:8388?method=M#Name" become the
// outbounds the converter writes for them.
async function convertNodes(text: string): Promise<string> {
	const outbounds = text.trim().split('\n').map((line, i) => {
		const url = new URL(line)
		const base = { tag: decodeURIComponent(url.hash.slice(1)), server: '127.0.0.1', server_port: 2000 + i }
		const flow = url.searchParams.get('flow')
		return url.protocol === 'vless:'
			? { ...base, type: 'vless', uuid: 'u', ...(flow === null ? {} : { flow }) }
			: { ...base, type: 'shadowsocks', method: url.searchParams.get('method'), password: 'p' }
	})
	return JSON.stringify({ outbounds })
}

async function imported(text: string) {
	checkNodes.mockClear()
	let report: SkipReport | undefined
	const config = JSON.parse(await importSubscriptionText(text, { convertNodes, checkNodes, onSkipped: given => { report = given } }))
	return { config, report }
}

function refusal(text: string): Promise<unknown> {
	return importSubscriptionText(text, { convertNodes, checkNodes }).then(() => undefined, (error: Error) => JSON.parse(error.message))
}

const node = (type: string, tag: string, extra: Record<string, unknown> = {}) =>
	({ type, tag, server: '127.0.0.1', server_port: 443, ...extra })
const outbound = (config: { outbounds: Array<{ tag: string }> }, tag: string) => config.outbounds.find(item => item.tag === tag)

describe('nodes whose options the core does not run', () => {
	it('are left out of a share-link list with one check, named with the option at fault, and the rest imported', async () => {
		const { config, report } = await imported([
			'vless://u@a:443?flow=xtls-rprx-vision#A',
			'vless://u@b:443?flow=xtls-rprx-vision-udp443#B',
			'ss://c:8388?method=aes-128-gcm#C',
			'vless://u@d:443?flow=xtls-rprx-vision-udp443#D',
			'ss://e:8388?method=ss#E',
		].join('\n'))
		expect(checkNodes).toHaveBeenCalledTimes(1)
		expect(config.outbounds.map((item: { tag: string }) => item.tag)).toEqual(['A', 'C', 'direct', 'select'])
		expect(outbound(config, 'select')).toMatchObject({ outbounds: ['A', 'C'], default: 'A' })
		expect(skipNotices(report!).map(withEnglishValues)).toEqual([{
			key: 'subscriptions.skippedNodes',
			values: {
				count: 3,
				types: { literal: 'vless (2: flow: unknown value "xtls-rprx-vision-udp443"), shadowsocks (1: method: unknown value "ss")' },
			},
		}])
	})

	it('leave every group, and a group left without members goes too', async () => {
		const { config, report } = await imported(JSON.stringify({
			outbounds: [
				node('vless', 'Bad', { uuid: 'u', flow: 'xtls-rprx-vision-udp443' }),
				node('shadowsocks', 'Good', { method: 'aes-128-gcm', password: 'p' }),
				node('shadowsocks', 'Legacy', { method: 'chacha20', password: 'p' }),
				{ type: 'urltest', tag: 'Only bad', outbounds: ['Bad', 'Legacy'] },
				{ type: 'selector', tag: 'Proxy', outbounds: ['Only bad', 'Bad', 'Good', 'direct'], default: 'Bad' },
				{ type: 'direct', tag: 'direct' },
			],
			route: { final: 'Proxy' },
		}))
		expect(config.outbounds.map((item: { tag: string }) => item.tag)).toEqual(['Good', 'Proxy', 'direct', 'select'])
		expect(outbound(config, 'Proxy')).toEqual({ type: 'selector', tag: 'Proxy', outbounds: ['Good', 'direct'] })
		expect(outbound(config, 'select')).toMatchObject({ outbounds: ['Good'] })
		expect(report?.nodes.map(item => item.name)).toEqual(['Bad', 'Legacy'])
	})

	it('send the rules, the final outbound and the DNS detour of a group left without members direct, naming the group', async () => {
		const { config, report } = await imported(JSON.stringify({
			dns: { servers: [{ tag: 'remote', address: 'https://1.1.1.1/dns-query', detour: 'streaming' }] },
			outbounds: [
				{ type: 'selector', tag: 'proxy', outbounds: ['Good', 'streaming'] },
				{ type: 'selector', tag: 'streaming', outbounds: ['Bad'] },
				node('shadowsocks', 'Good', { method: 'aes-128-gcm', password: 'p' }),
				node('vless', 'Bad', { uuid: 'u', flow: 'xtls-rprx-vision-udp443' }),
			],
			route: {
				rules: [{ domain_suffix: ['nf.example'], outbound: 'streaming' }, { domain_suffix: ['b.example'], outbound: 'Bad' }],
				final: 'streaming',
			},
		}))
		expect(config.outbounds.map((item: { tag: string }) => item.tag)).toEqual(['proxy', 'Good', 'direct', 'select'])
		expect(config.route.rules).toEqual([
			{ domain_suffix: ['nf.example'], outbound: 'direct' }, { domain_suffix: ['b.example'], outbound: 'direct' },
		])
		expect(config.route.final).toBe('direct')
		expect(config.dns.servers[0].detour).toBeUndefined()
		expect(skipNotices(report!)).toContainEqual({ key: 'subscriptions.emptyGroups', values: { count: 1, groups: { literal: 'streaming' } } })
	})

	it('refuse the document when no node is left, naming why', async () => {
		expect(withEnglishValues(await refusal('vless://u@b:443?flow=xtls-rprx-vision-udp443#B\nss://e:8388?method=chacha20#E'))).toEqual({
			key: 'error.subscriptionNoUsableNodes',
			values: { types: { literal: 'vless (1: flow: unknown value "xtls-rprx-vision-udp443"), shadowsocks (1: method: unknown value "chacha20")' } },
		})
	})

	it('are the only outbounds left out: a fault of a group is the core\'s to name', async () => {
		const { config, report } = await imported(JSON.stringify({
			outbounds: [node('trojan', 'T', { password: 'p' }), { type: 'selector', tag: 'G', outbounds: ['T'], default: 'broken' }],
		}))
		expect(outbound(config, 'G')).toEqual({ type: 'selector', tag: 'G', outbounds: ['T'], default: 'broken' })
		expect(report).toBeUndefined()
	})
})
