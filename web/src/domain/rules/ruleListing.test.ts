import { describe, expect, it } from 'vitest'

import { type BuildInput, buildProfileConfig, type RouteMode } from '../config/builder'
import { createMatcher, type MatchOptions } from '../matcher'
import { normalizeProfile, type ProfileNode } from '../subscription/normalize'
import type { CustomRuleSet } from './customRuleSets'
import {
	listRuleGroups, type RuleGroup, ruleListing, rulePage, type RuleSource, RULES_PAGE_SIZE, targetName,
} from './ruleListing'

const NO_COUNTS = { application: 0, user: 0, builtin: 0, userTags: new Set<string>() }

describe('rule groups of a configuration', () => {
	it.each([
		['one matcher field', { domain_suffix: ['a.test', 'b.test'], outbound: 'direct' }, 'DOMAIN-SUFFIX', ['a.test', 'b.test'], 'direct'],
		['a single value', { domain: 'x.test', outbound: 'select' }, 'DOMAIN', ['x.test'], 'select'],
		['values that are not texts', { port: [443, 8443], action: 'reject' }, 'PORT', ['443', '8443'], 'reject'],
		['a boolean matcher', { ip_is_private: true, outbound: 'direct' }, 'IP-PRIVATE', ['true'], 'direct'],
		['two matcher fields', { domain_suffix: ['a.test'], network: 'udp', outbound: 'direct' }, 'LOGICAL',
			['{"domain_suffix":["a.test"],"network":"udp"}'], 'direct'],
		['an unknown matcher', { geosite: ['cn'], outbound: 'direct' }, 'LOGICAL', ['{"geosite":["cn"]}'], 'direct'],
		['no outbound nor action', { rule_set: ['x'] }, 'LOGICAL', ['{"rule_set":["x"]}'], 'route'],
		['the resolve rule of Clash profiles', { inbound: ['quenmoor-clash-resolve'], action: 'resolve' }, 'MATCH', ['*'], 'resolve'],
		['an inbound of the profile itself', { inbound: ['tun-in'], outbound: 'direct' }, 'INBOUND', ['tun-in'], 'direct'],
	])('%s', (_name, rule, kind, values, target) => {
		const [group] = listRuleGroups({ route: { rules: [rule] } }, NO_COUNTS)
		expect(group).toEqual({ order: 1, kind, values, target, source: 'subscription' })
	})

	it('drops the guards of application-policy rules and skips the empty ones, keeping positions', () => {
		const config = {
			route: {
				final: 'Proxy',
				rules: [
					{ inbound: ['quenmoor-app-block'], process_path_regex: ['^$'], action: 'reject' },
					{ inbound: ['quenmoor-app-proxy'], process_path_regex: ['(?:^|/)curl(?:\\.app/|$)', '^$'], outbound: 'select' },
					'not a rule',
					{ domain: ['a.test'], outbound: 'direct' },
				],
			},
		}
		expect(listRuleGroups(config, { ...NO_COUNTS, application: 2 })).toEqual([
			{ order: 2, kind: 'PROCESS-REGEX', values: ['(?:^|/)curl(?:\\.app/|$)'], target: 'select', source: 'application' },
			{ order: 4, kind: 'DOMAIN', values: ['a.test'], target: 'direct', source: 'subscription' },
			{ order: 5, kind: 'FINAL', values: ['*'], target: 'Proxy', source: 'fallback' },
		])
	})

	it('labels by position, and a rule naming a replaced rule set as the user\'s', () => {
		const rules = [
			{ rule_set: ['quenmoor-user-1'], outbound: 'direct' },
			{ ip_is_private: true, outbound: 'direct' },
			{ rule_set: 'ads', action: 'reject' },
			{ type: 'logical', mode: 'or', rules: [{ rule_set: ['ads'] }], outbound: 'direct' },
			{ domain: ['x.test'], outbound: 'select' },
		]
		const counts = { application: 0, user: 1, builtin: 1, userTags: new Set(['quenmoor-user-1', 'ads']) }
		expect(listRuleGroups({ route: { rules } }, counts).map(group => group.source))
			.toEqual(['user', 'builtin', 'user', 'user', 'subscription', 'fallback'])
	})

	it('a configuration without rules lists only the fallback, to the selector', () => {
		expect(listRuleGroups({}, NO_COUNTS)).toEqual([{ order: 1, kind: 'FINAL', values: ['*'], target: 'select', source: 'fallback' }])
	})
})

const PROFILE = {
	outbounds: [
		{ type: 'vmess', tag: 'Tokyo', server: 't.example', server_port: 443 },
		{ type: 'selector', tag: 'Proxy', outbounds: ['Tokyo'] },
		{ type: 'direct', tag: 'direct' },
	],
	route: {
		rule_set: [{ type: 'remote', tag: 'streaming', format: 'binary', url: 'https://rules.test/streaming.srs' }],
		rules: [{ rule_set: ['streaming'], outbound: 'Proxy' }, { domain_suffix: ['example.cn'], outbound: 'direct' }, { outbound: 'Proxy' }],
	},
}

function ruleSet(id: string, mode: 'route' | 'replace', target: string): CustomRuleSet {
	return {
		id, name: id, enabled: true, source: `${id}.json`, remote: false, viaProxy: false, size: 1, digest: id, updatedAt: 0,
		intervalHours: 0, mode, target, rules: [{ domain_suffix: [`${id}.test`] }],
	}
}

function listing(profile: unknown, options: { routeMode?: RouteMode, sets?: CustomRuleSet[], kind?: 'external' | 'velmora',
	appPolicies?: BuildInput['appPolicies'], adBlock?: boolean, nodes?: ProfileNode[], userRules?: unknown[] } = {}) {
	const profileText = JSON.stringify(profile)
	const kind = options.kind ?? 'external'
	const nodes = options.nodes ?? normalizeProfile(profileText).nodes
	const input: BuildInput = {
		profileText, profileKind: kind, nodes, selectedNode: nodes[0]?.id ?? '', chain: [], routeMode: options.routeMode ?? 'rule',
		chinaGeosite: true, adBlock: options.adBlock ?? false, customRuleSets: options.sets ?? [], appPolicies: options.appPolicies ?? {},
		proxyPort: 2080, allowLan: false, userRules: options.userRules,
	}
	return ruleListing({
		userRules: options.userRules,
		profileText,
		external: kind === 'external',
		routeMode: input.routeMode,
		adBlock: input.adBlock,
		customRuleSets: input.customRuleSets,
		build: sets => buildProfileConfig({ ...input, customRuleSets: sets ?? input.customRuleSets }).text,
	})
}

const summary = (groups: RuleGroup[]) => groups.map(group => `${group.order} ${group.source} ${group.kind} ${group.target}`)

describe('rule listing of the built configuration', () => {
	it('a subscription with rules: policies, user sets, a replaced set and the subscription\'s own', () => {
		const result = listing(PROFILE, {
			appPolicies: { curl: 'block' },
			sets: [ruleSet('work', 'route', 'direct'), ruleSet('films', 'replace', 'streaming')],
		})
		expect(result.error).toBe('')
		expect(result.builtin).toBe(false)
		expect(summary(result.groups)).toEqual([
			'1 application PROCESS-REGEX reject',
			'4 user LOGICAL direct',
			'5 user LOGICAL Proxy',
			'6 subscription DOMAIN-SUFFIX direct',
			'7 subscription MATCH Proxy',
			'8 fallback FINAL select',
		])
	})

	it('our own profile in rule mode: the built-in rules follow the policies', () => {
		const own = {
			outbounds: [
				{ type: 'trojan', tag: 'node-12345678', server: 'h', server_port: 443 }, { type: 'direct', tag: 'direct' },
				{ type: 'selector', tag: 'select', outbounds: ['node-12345678'] },
			],
			route: { rules: [{ domain: ['own.example'], outbound: 'direct' }], final: 'direct' },
		}
		const nodes: ProfileNode[] = [{
			id: '1234-5678-9abc', name: 'One', region: '', host: 'h', port: 443, protocol: 'trojan', agentOnline: true,
			appliedConfigVersion: 0, latestConfigVersion: 0,
		}]
		const result = listing(own, { kind: 'velmora', adBlock: true, nodes })
		expect(result.builtin).toBe(true)
		expect(summary(result.groups)).toEqual([
			'4 builtin LOGICAL reject',
			'5 builtin IP-PRIVATE direct',
			'6 builtin LOGICAL direct',
			'7 fallback FINAL select',
		])
	})

	// The rules dialog's rules are the user's: they keep the built-in routing
	// of a subscription without rules of its own and come before it.
	it.each([
		['without rules of its own', { outbounds: PROFILE.outbounds }, true, [
			'4 user DOMAIN-SUFFIX select',
			'5 builtin IP-PRIVATE direct',
			'6 builtin LOGICAL direct',
			'7 fallback FINAL select',
		]],
		['with rules of its own', { ...PROFILE, route: { ...PROFILE.route, rules: [PROFILE.route.rules[0], { domain_suffix: ['mine.test'], outbound: 'select' }, PROFILE.route.rules[2]] } }, false, [
			'4 subscription LOGICAL Proxy',
			'5 user DOMAIN-SUFFIX select',
			'6 subscription MATCH Proxy',
			'7 fallback FINAL select',
		]],
	])('a subscription %s and a rule the user wrote', (_name, profile, builtin, expected) => {
		const mine = { domain_suffix: ['mine.test'], outbound: 'select' }
		const route = (profile as { route?: { rules?: unknown[] } }).route
		const withMine = route ? profile : { ...profile, route: { rules: [mine] } }
		const result = listing(withMine, { userRules: [mine] })
		expect(result.error).toBe('')
		expect(result.builtin).toBe(builtin)
		expect(summary(result.groups)).toEqual(expected)
	})

	it('global mode lists the policies with patterns and the fallback to the selector', () => {
		const result = listing(PROFILE, { routeMode: 'global', appPolicies: { Telegram: 'direct' } })
		expect(summary(result.groups)).toEqual(['3 application PROCESS-REGEX direct', '4 fallback FINAL select'])
	})

	it('no profile lists nothing; a failing build gives its message', () => {
		expect(ruleListing({ profileText: '', external: true, routeMode: 'rule', adBlock: false, customRuleSets: [], build: () => '{}' }))
			.toEqual({ groups: [], error: '', builtin: false })
		const failed = ruleListing({
			profileText: '{}', external: false, routeMode: 'rule', adBlock: false, customRuleSets: [],
			build: () => {
				throw new Error('error.preferencesNotSaved')
			},
		})
		expect(failed).toEqual({ groups: [], error: 'error.preferencesNotSaved', builtin: true })
	})
})

describe('targets as shown', () => {
	const names = {
		selectedNodeName: 'Tokyo 01',
		nodeNames: { direct: 'Direct', node1: 'Osaka' },
		translate: (key: string) => `<${key}>`,
	}
	it.each([
		['select', 'Tokyo 01'],
		['reject', '<connections.blockShort>'],
		['direct', 'Direct'],
		['node1', 'Osaka'],
		['Proxy', 'Proxy'],
	])('%s', (target, shown) => expect(targetName(target, names)).toBe(shown))

	it('the selector without a selected node name', () => {
		expect(targetName('select', { ...names, selectedNodeName: '' })).toBe('<connections.selector>')
	})
})

describe('pages of rows', () => {
	const group = (order: number, source: RuleSource, values: string[], kind = 'DOMAIN-SUFFIX'): RuleGroup =>
		({ order, kind, values, target: 'direct', source })
	const many = Array.from({ length: 250 }, (_, i) => `site${i}.test`)
	const groups = [group(1, 'application', ['(?:^|/)curl$'], 'PROCESS-REGEX'), group(2, 'subscription', many), group(3, 'fallback', ['*'], 'FINAL')]
	const query = (text: string, page: number, source: RuleSource | 'all' = 'all', options: Partial<MatchOptions> = {}) => ({
		source,
		matcher: createMatcher(text, { caseSensitive: false, wholeWord: false, regex: false, ...options }),
		searching: text.trim() !== '',
		page,
		targetName: (target: string) => target,
		sourceLabel: (source: RuleSource) => source,
	})

	it('pages without a search, with ids of group and value', () => {
		const first = rulePage(groups, query('', 1))
		expect([first.total, first.pages, first.rows.length]).toEqual([252, 3, RULES_PAGE_SIZE])
		expect(first.rows[0]).toEqual({ id: '1:0', order: 1, kind: 'PROCESS-REGEX', value: '(?:^|/)curl$', target: 'direct', source: 'application' })
		expect(first.rows[1]!.id).toBe('2:0')
		const last = rulePage(groups, query('', 3))
		expect(last.rows.map(row => row.id)).toEqual([...Array.from({ length: 51 }, (_, i) => `2:${199 + i}`), '3:0'])
	})

	it('a page past the end becomes the last; a source filter counts only its rows', () => {
		expect(rulePage(groups, query('', 9)).page).toBe(3)
		const subscription = rulePage(groups, query('', 1, 'subscription'))
		expect([subscription.total, subscription.pages, subscription.rows[0]!.id]).toEqual([250, 3, '2:0'])
		const empty = rulePage(groups, query('', 1, 'user'))
		expect([empty.total, empty.pages, empty.rows]).toEqual([0, 1, []])
	})

	it('a search pages over the matching rows and matches the source label and target name', () => {
		const matched = rulePage(groups, query('site1', 2))
		// site1, site10..19, site100..199: 111 rows.
		expect([matched.total, matched.pages, matched.page]).toEqual([111, 2, 2])
		expect(matched.rows.map(row => row.value)).toEqual(Array.from({ length: 11 }, (_, i) => `site${189 + i}.test`))
		expect(rulePage(groups, query('fallback', 1)).rows.map(row => row.id)).toEqual(['3:0'])
		expect(rulePage(groups, query('site7', 5)).page).toBe(1)
	})

	it('whole word keeps the kind but not a value running on; a bad pattern matches nothing', () => {
		const kinds = [group(1, 'subscription', ['a.test']), group(2, 'subscription', ['DOMAIN-SUFFIXES'], 'DOMAIN')]
		expect(rulePage(kinds, query('DOMAIN-SUFFIX', 1, 'all', { wholeWord: true })).rows.map(row => row.id)).toEqual(['1:0'])
		const bad = rulePage(kinds, query('(', 1, 'all', { regex: true }))
		expect([bad.total, bad.rows]).toEqual([0, []])
	})
})
