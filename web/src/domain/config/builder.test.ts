import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'

import { describe, expect, it } from 'vitest'

import { normalizeProfile } from '../subscription/normalize'
import { appPathPattern, appPolicyRules } from './appPolicy'
import { type BuildInput, buildProfileConfig } from './builder'
import { DIRECT_DOMAIN_SUFFIXES } from './directDomains'
import { AUTOMATIC_GROUP_TAG, AUTOMATIC_NODE_ID, carrierGroup, groupLeaf, nodeInUse, restoreNodeSelection, selectorPath, upcomingMembers } from './selectors'

// Golden files: each golden/<case>.json holds {input, output}; `input` is a
// BuildInput whose profileText may be given as an object. Set
// QUENMOOR_UPDATE_GOLDEN=1 to rewrite the outputs after a deliberate change
// (and read the diff).
const GOLDEN_DIR = path.join(import.meta.dirname, 'golden')
const MIRROR = 'https://mirror.test/gh/SagerNet'
const CHECK_URL = 'https://check.test/generate_204'

interface GoldenCase {
	input: Partial<BuildInput> & { profile: unknown }
	output: unknown
}

function inputOf(golden: GoldenCase): BuildInput {
	const { profile, ...rest } = golden.input
	const profileText = JSON.stringify(profile)
	const kind = rest.profileKind ?? 'external'
	const nodes = kind === 'external' ? normalizeProfile(profileText).nodes : rest.nodes ?? []
	return {
		profileText,
		profileKind: kind,
		nodes,
		selectedNode: nodes[0]?.id ?? '',
		chain: [],
		routeMode: 'rule',
		chinaGeosite: true,
		adBlock: false,
		customRuleSets: [],
		appPolicies: {},
		proxyPort: 2080,
		allowLan: false,
		checkUrl: CHECK_URL,
		mirrorBase: MIRROR,
		...rest,
	}
}

describe('core configuration builder, golden files', () => {
	const files = readdirSync(GOLDEN_DIR).filter(file => file.endsWith('.json')).sort()
	it.each(files)('%s', file => {
		const full = path.join(GOLDEN_DIR, file)
		const golden = JSON.parse(readFileSync(full, 'utf8')) as GoldenCase
		const output = JSON.parse(buildProfileConfig(inputOf(golden)).text)
		if (process.env.QUENMOOR_UPDATE_GOLDEN === '1') {
			writeFileSync(full, `${JSON.stringify({ ...golden, output }, null, '\t')}\n`)
		}
		expect(output).toEqual(golden.output)
	})
})

const twoNodes = {
	outbounds: [
		{ type: 'shadowsocks', tag: 'A', server: 'a', server_port: 1 },
		{ type: 'shadowsocks', tag: 'B', server: 'b', server_port: 2 },
		{ type: 'shadowsocks', tag: 'C', server: 'c', server_port: 3 },
	],
}

function build(overrides: Partial<BuildInput> = {}, profile: unknown = twoNodes) {
	const profileText = JSON.stringify(profile)
	return buildProfileConfig({
		...inputOf({ input: { profile }, output: null }),
		profileText,
		...overrides,
	})
}

describe('core configuration builder', () => {
	it('chains every hop through the one before and selects the exit', () => {
		const { text, chainCleared } = build({ chain: ['A', 'B', 'C'], selectedNode: 'C' })
		const config = JSON.parse(text)
		expect(chainCleared).toBe(false)
		expect(config.outbounds.slice(0, 3).map((o: { detour?: string }) => o.detour)).toEqual([undefined, 'A', 'B'])
		expect(config.outbounds.find((o: { tag: string }) => o.tag === 'select').default).toBe('C')
	})

	it('sets the members chosen for selector groups, and the pick wins on its own path', () => {
		const profile = {
			outbounds: [...twoNodes.outbounds, { type: 'selector', tag: 'Streaming', outbounds: ['A', 'B'] },
				{ type: 'selector', tag: 'Proxy', outbounds: ['A', 'B', 'C'] }],
			route: { rules: [{ domain_suffix: ['netflix.com'], outbound: 'Streaming' }, { outbound: 'Proxy' }] },
		}
		const groupChoices = { Streaming: 'B', Proxy: 'A', Gone: 'A', select: 'C' }
		const config = JSON.parse(build({ selectedNode: 'C', groupChoices, profileKind: 'external' }, profile).text)
		const defaultOf = (tag: string) => config.outbounds.find((o: { tag: string }) => o.tag === tag).default
		expect([defaultOf('Streaming'), defaultOf('Proxy')]).toEqual(['B', 'C'])
		const stale = JSON.parse(build({ selectedNode: 'C', groupChoices: { Streaming: 'C' }, profileKind: 'external' }, profile).text)
		expect(stale.outbounds.find((o: { tag: string }) => o.tag === 'Streaming').default).toBeUndefined()
	})

	it('selects a WireGuard node among the endpoints and chains it like an outbound', () => {
		const wireguard = {
			type: 'wireguard', tag: 'W', address: ['10.0.0.2/32'], private_key: 'k',
			peers: [{ address: 'w', port: 51820, public_key: 'p', allowed_ips: ['0.0.0.0/0'] }],
		}
		const profile = { ...twoNodes, endpoints: [wireguard] }
		const nodes = normalizeProfile(JSON.stringify(profile)).nodes
		const { text } = build({ nodes, chain: ['A', 'W'], selectedNode: 'W' }, profile)
		const config = JSON.parse(text)
		expect(config.endpoints).toEqual([{ ...wireguard, detour: 'A' }])
		expect(config.outbounds.find((o: { tag: string }) => o.tag === 'select')).toMatchObject({ outbounds: ['A', 'B', 'C', 'W'], default: 'W' })
	})

	it('chains a node a ShadowTLS outbound carries through that outbound, keeping the carried protocol inside', () => {
		const profile = { outbounds: [...twoNodes.outbounds.slice(0, 1),
			{ type: 'shadowsocks', tag: 'S', method: 'aes-128-gcm', password: 'p', detour: 'S-tls' },
			{ type: 'shadowtls', tag: 'S-tls', server: 't', server_port: 443, version: 3, password: 'x', tls: { enabled: true } }] }
		const nodes = normalizeProfile(JSON.stringify(profile)).nodes
		const config = JSON.parse(build({ nodes, chain: ['A', 'S'], selectedNode: 'S' }, profile).text)
		const detours = Object.fromEntries(config.outbounds.map((o: { tag: string, detour?: string }) => [o.tag, o.detour]))
		expect(detours).toMatchObject({ A: undefined, S: 'S-tls', 'S-tls': 'A' })
		expect(config.outbounds.find((o: { tag: string }) => o.tag === 'select')).toMatchObject({ outbounds: ['A', 'S'], default: 'S' })
	})

	it('clears a chain whose exit is no longer the selected node', () => {
		const { text, chainCleared } = build({ chain: ['A', 'C'], selectedNode: 'B' })
		expect(chainCleared).toBe(true)
		expect(JSON.parse(text).outbounds.some((o: { detour?: string }) => o.detour)).toBe(false)
	})

	it.each([
		['all nodes offline', { selectedNode: AUTOMATIC_NODE_ID, nodes: normalizeProfile(JSON.stringify(twoNodes)).nodes.map(n => ({ ...n, agentOnline: false })) }, twoNodes, 'nodes.noneAvailable'],
		['an existing automatic group', { selectedNode: AUTOMATIC_NODE_ID }, { outbounds: [...twoNodes.outbounds, { type: 'urltest', tag: '__velmora_auto__', outbounds: ['A'] }] }, 'error.subscriptionTagAuto'],
		['an unreachable node', { selectedNode: 'Z' }, twoNodes, 'subscriptions.selectedNodeMissing'],
	])('refuses the automatic choice with %s', (_, overrides, profile, key) => {
		expect(() => build(overrides as Partial<BuildInput>, profile)).toThrow(key)
	})

	it('puts only "mixed-in" in place of the profile\'s inbounds', () => {
		const config = JSON.parse(build({ allowLan: true, proxyPort: 7890 }, { ...twoNodes, inbounds: [{ type: 'tun', tag: 't' }] }).text)
		expect(config.inbounds).toEqual([{ type: 'mixed', tag: 'mixed-in', listen: '0.0.0.0', listen_port: 7890 }])
	})

	it('holds exactly 500 direct suffixes', () => {
		expect(new Set(DIRECT_DOMAIN_SUFFIXES).size).toBe(500)
	})
})

describe('application policies', () => {
	it.each([
		['chrome.exe', '(?i)(?:^|[\\\\/])chrome\\.exe$'],
		['Firefox', '(?:^|/)Firefox(?:\\.app/|$)'],
		['a+b(1).app', '(?:^|/)a\\+b\\(1\\)\\.app(?:\\.app/|$)'],
	])('pattern of %s', (key, pattern) => {
		expect(appPathPattern(key)).toBe(pattern)
		if (key.endsWith('.exe')) {
			expect(new RegExp(pattern.replace('(?i)', ''), 'i').test('C:\\Program Files\\CHROME.EXE')).toBe(true)
		}
	})

	it('keeps three rules with "^$" when there are no policies', () => {
		expect(appPolicyRules({}).map(rule => rule.process_path_regex)).toEqual([['^$'], ['^$'], ['^$']])
	})
})

describe('node selection helpers', () => {
	const nested = {
		outbounds: [
			{ type: 'shadowsocks', tag: 'A', server: 'a', server_port: 1 },
			{ type: 'shadowsocks', tag: 'B', server: 'b', server_port: 2 },
			{ type: 'selector', tag: 'Inner', outbounds: ['B'] },
			{ type: 'selector', tag: 'Proxy', outbounds: ['A', 'Inner'], default: 'Inner' },
			{ type: 'direct', tag: 'direct' },
			{ type: 'selector', tag: 'select', outbounds: ['A'] },
		],
		route: { rules: [{ outbound: 'Proxy' }], final: 'direct' },
	}

	it('follows the route to the primary selector and walks nested selectors innermost first', () => {
		expect(selectorPath(nested, 'B', true)).toEqual([{ selector: 'Inner', tag: 'B' }, { selector: 'Proxy', tag: 'Inner' }])
		expect(() => selectorPath(nested, 'B', false)).toThrow('subscriptions.selectedNodeMissing')
	})

	it('restores the remembered node, else the default chain of selectors', () => {
		const nodes = normalizeProfile(JSON.stringify(nested)).nodes
		expect(restoreNodeSelection(nested, 'A', nodes)).toBe('A')
		expect(restoreNodeSelection(nested, 'gone', nodes)).toBe('B')
		expect(restoreNodeSelection(nested, AUTOMATIC_NODE_ID, nodes)).toBe(AUTOMATIC_NODE_ID)
	})

	// The converters' common layout: one select over region groups that
	// pick their member themselves, the rules ending in the select.
	const regions = {
		outbounds: [
			{ type: 'shadowsocks', tag: 'HK 1', server: 'h1', server_port: 1 },
			{ type: 'shadowsocks', tag: 'HK 2', server: 'h2', server_port: 2 },
			{ type: 'shadowsocks', tag: 'JP 1', server: 'j1', server_port: 3 },
			{ type: 'shadowsocks', tag: 'US 1', server: 'u1', server_port: 4 },
			{ type: 'clash-url-test', tag: 'HK auto', outbounds: ['HK 1', 'HK 2'] },
			{ type: 'clash-fallback', tag: 'JP auto', outbounds: ['JP 1'] },
			{ type: 'clash-load-balance', tag: 'Far', outbounds: ['Picked'] },
			{ type: 'selector', tag: 'Picked', outbounds: ['US 1', 'JP 1'] },
			{ type: 'selector', tag: 'Manual', outbounds: ['HK auto', 'JP auto', 'Far'] },
			{ type: 'direct', tag: 'direct' },
		],
		route: { rules: [{ domain_suffix: ['example.com'], outbound: 'direct' }], final: 'Manual' },
	}

	it.each([
		['a node of a url-test group: the select leads to the group', 'HK 2', [{ selector: 'Manual', tag: 'HK auto' }]],
		['a node of a fallback group', 'JP 1', [{ selector: 'Manual', tag: 'JP auto' }]],
		['a selector inside a load-balance group is set too', 'US 1', [{ selector: 'Picked', tag: 'US 1' }, { selector: 'Manual', tag: 'Far' }]],
	])('follows groups that pick their member themselves: %s', (_, node, steps) => {
		expect(selectorPath(regions, node, true)).toEqual(steps)
	})

	it('prefers a path of selectors alone, which sets the node itself', () => {
		const both = { ...regions, outbounds: [...regions.outbounds.slice(0, -2), { type: 'selector', tag: 'Manual', outbounds: ['HK auto', 'HK 2'] }] }
		expect(selectorPath(both, 'HK 2', true)).toEqual([{ selector: 'Manual', tag: 'HK 2' }])
	})

	it('builds the layout with a node picked or none remembered, the select keeping the document\'s first group', () => {
		const profileText = JSON.stringify(regions)
		const { config, nodes } = normalizeProfile(profileText)
		const restored = restoreNodeSelection(config, '', nodes)
		expect(restored).toBe('HK 1')
		for (const [picked, member] of [[restored, 'HK auto'], ['JP 1', 'JP auto'], [AUTOMATIC_NODE_ID, AUTOMATIC_GROUP_TAG]]) {
			const built = JSON.parse(buildProfileConfig(inputOf({ input: { profile: regions, selectedNode: picked }, output: null })).text)
			expect(built.outbounds.find((outbound: { tag: string }) => outbound.tag === 'Manual').default, picked).toBe(member)
		}
	})

	it('tells before a connect the member the built profile starts each selector on the pick\'s way with', () => {
		// A converter's shape: the catch-all's select starts with the
		// url-test group; a rule of its own sends a service to another select.
		const converter = {
			outbounds: [...twoNodes.outbounds,
				{ type: 'selector', tag: 'Proxy', outbounds: ['Auto', 'A', 'B', 'C'] },
				{ type: 'urltest', tag: 'Auto', outbounds: ['A', 'B', 'C'] },
				{ type: 'selector', tag: 'Streaming', outbounds: ['Auto', 'A', 'B'] }],
			route: { rules: [{ domain_suffix: ['streaming.example'], outbound: 'Streaming' }], final: 'Proxy' },
		}
		const urlTestOnly = { ...converter, route: { final: 'Auto' } }
		const cases: Array<[unknown, string, 'rule' | 'global' | 'direct', Record<string, string>]> = [
			[converter, 'B', 'rule', { Proxy: 'B' }],
			[converter, AUTOMATIC_NODE_ID, 'rule', { Proxy: AUTOMATIC_GROUP_TAG }],
			[converter, 'B', 'global', { select: 'B' }],
			[converter, 'C', 'direct', { select: 'C' }],
			[urlTestOnly, 'B', 'rule', { select: 'B' }],
			[nested, 'B', 'rule', { Inner: 'B', Proxy: 'Inner' }],
		]
		for (const [profile, picked, routeMode, expected] of cases) {
			const what = `${picked} in ${routeMode}: ${JSON.stringify((profile as { route: unknown }).route)}`
			const { config } = normalizeProfile(JSON.stringify(profile))
			const upcoming = upcomingMembers(config, picked, routeMode === 'rule')
			expect(upcoming, what).toEqual(expected)
			// The same as the profile the connect runs starts them with.
			const built = JSON.parse(build({ selectedNode: picked, routeMode, profileKind: 'external' }, profile).text)
			for (const [group, member] of Object.entries(upcoming)) {
				expect(built.outbounds.find((outbound: { tag: string }) => outbound.tag === group).default, what).toBe(member)
			}
		}
		expect(upcomingMembers(normalizeProfile(JSON.stringify(converter)).config, 'Gone', true)).toEqual({})
	})

	it('finds the group that carries the catch-all when a pick does not change it', () => {
		const outbounds = [...nested.outbounds, { type: 'clash-url-test', tag: 'Auto', outbounds: ['A', 'B'] }]
		const cases: Array<[Record<string, unknown>, string | undefined]> = [
			[{ rules: [{ inbound: ['quenmoor-app-proxy'], process_path_regex: ['^$'], outbound: 'select' }, { outbound: 'Auto' }], final: 'select' }, 'Auto'],
			[{ rules: [{ action: 'sniff' }, { action: 'route', outbound: 'Auto' }] }, 'Auto'],
			[{ rules: [{ domain_suffix: ['example.com'], outbound: 'Auto' }], final: 'Auto' }, 'Auto'],
			[{ rules: [{ outbound: 'Proxy' }], final: 'Auto' }, undefined],
			[{ rules: [{ action: 'reject' }], final: 'Auto' }, undefined],
			[{ final: 'select' }, undefined],
			[{ final: 'A' }, undefined],
			// Direct routing, or rules whose catch-all goes out directly.
			[{ rules: [{ inbound: ['quenmoor-app-block'], process_path_regex: ['^$'], action: 'reject' }], final: 'direct' }, 'direct'],
		]
		for (const [route, expected] of cases) {
			expect(carrierGroup({ outbounds, route }), JSON.stringify(route)).toBe(expected)
		}
		expect(groupLeaf('Proxy', { Proxy: 'Auto', Auto: 'B' })).toBe('B')
		expect(groupLeaf('Auto', { Proxy: 'Auto' })).toBeUndefined()
		expect(groupLeaf('Loop', { Loop: 'Other', Other: 'Loop' })).toBeUndefined()
	})

	it('names the node the core reports in use, through nested groups', () => {
		const nodes = normalizeProfile(JSON.stringify(nested)).nodes
		const cases: Array<[Record<string, string>, string | undefined]> = [
			[{ Proxy: 'A', Inner: 'B' }, 'A'],
			[{ Proxy: 'Inner', Inner: 'B' }, 'B'],
			[{ Proxy: AUTOMATIC_GROUP_TAG }, AUTOMATIC_NODE_ID],
			[{ Proxy: 'Inner' }, undefined],
			[{ Proxy: 'direct' }, undefined],
			[{}, undefined],
		]
		for (const [selections, expected] of cases) {
			expect(nodeInUse(nested, selections, nodes, true), JSON.stringify(selections)).toBe(expected)
		}
	})
})
