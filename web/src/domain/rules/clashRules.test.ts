import { describe, expect, it } from 'vitest'

import { englishOf } from '../../../test-support/messageText'
import { convertClashRules } from './clashRules'
import { importGeoRuleSets, mergeRuleSet, RULE_SET_MIRROR_BASE } from './ruleSets'

const direct = () => 'direct'
const identity = (policy: string) => policy

// The detail of a refusal, as English reads it.
function detailOf(run: () => unknown): string {
	try {
		run()
	} catch (error) {
		return englishOf(JSON.parse((error as Error).message).values.detail)
	}
	throw new Error('no refusal')
}

describe('Clash rule conversion', () => {
	it('emits the resolve rule once, before the first IP rule that needs it', () => {
		expect(convertClashRules(['DOMAIN,a.com,P', 'IP-CIDR,10.0.0.0/8,DIRECT', 'GEOIP,CN,DIRECT'], identity)).toEqual([
			{ domain: ['a.com'], outbound: 'P' },
			{ action: 'resolve', inbound: ['quenmoor-clash-resolve'] },
			{ ip_cidr: ['10.0.0.0/8'], outbound: 'DIRECT' },
			{ geoip: ['CN'], outbound: 'DIRECT' },
		])
		expect(convertClashRules(['IP-CIDR,10.0.0.0/8,DIRECT,no-resolve', 'GEOIP,CN,DIRECT,no-resolve'], identity))
			.toHaveLength(2)
	})

	it.each([
		['DOMAIN-REGEX,^a,b$,Proxy', { domain_regex: ['^a,b$'], outbound: 'Proxy' }],
		['DST-PORT,80/443/8000-9000,Proxy', { port: [80, 443], port_range: ['8000:9000'], outbound: 'Proxy' }],
		['SRC-IP-CIDR,1.2.3.4/32,REJECT', { source_ip_cidr: ['1.2.3.4/32'], action: 'reject' }],
		['IP-CIDR,1.2.3.4/32,REJECT-DROP,src', { source_ip_cidr: ['1.2.3.4/32'], action: 'reject', method: 'drop' }],
		['DOMAIN-WILDCARD,*.a?.com,P', { domain_regex: ['(?i)^.*\\.a.\\.com$'], outbound: 'P' }],
		['UID,1000,P', { user_id: [1000], outbound: 'P' }],
		['NETWORK,UDP,P', { network: ['udp'], outbound: 'P' }],
		['DOMAIN,A.Com,P', { domain: ['a.com'], outbound: 'P' }],
		['MATCH,P', { outbound: 'P' }],
	])('converts %s', (rule, expected) => {
		expect(convertClashRules([rule], identity)).toEqual([expected])
	})

	it.each([
		['DOMAIN,a,b,Proxy'],
		['DST-PORT,0,Proxy'],
		['DST-PORT,9000-8000,Proxy'],
		['DOMAIN,a.com,P,no-resolve'],
		['MATCH,x,P'],
		['UNKNOWN,x,P'],
		['NOT,((DOMAIN,a.com),(DOMAIN,b.com)),DIRECT'],
	])('refuses %s', rule => {
		expect(() => convertClashRules([rule], identity)).toThrow('error.subscriptionRuleUnsupported')
	})

	it.each([
		['AND,((DOMAIN-SUFFIX,quic.example),(PROTOCOL,UDP)),REJECT', 'PROTOCOL,UDP'],
		['OR,((DOMAIN,a.example),(NOT,((USER-AGENT,Telegram*)))),Proxy', 'USER-AGENT,Telegram*'],
	])('names the condition of %s it cannot carry as the rule wrote it', (rule, condition) => {
		expect(detailOf(() => convertClashRules([rule], identity))).toBe(condition)
	})

	it('needs no-resolve on logical rules with destination IP conditions', () => {
		expect(detailOf(() => convertClashRules(['AND,((DOMAIN,a.com),(IP-CIDR,1.0.0.0/8)),Proxy'], identity)))
			.toBe('logical destination-IP rules require explicit no-resolve')
		expect(convertClashRules(['AND,((DOMAIN,a.com),(IP-CIDR,1.0.0.0/8)),Proxy,no-resolve'], identity)).toEqual([{
			type: 'logical',
			mode: 'and',
			rules: [{ domain: ['a.com'] }, { ip_cidr: ['1.0.0.0/8'] }],
			invert: false,
			outbound: 'Proxy',
		}])
	})

	it('refuses a rule that is a mapping with its own "toString" member with its own error', () => {
		// YAML and JSON documents can name a member "toString"; String() would
		// throw a TypeError on it instead of the import's refusal.
		expect(() => convertClashRules([{ toString: '' }], policy => policy)).toThrow('error.subscriptionRuleUnsupported')
		expect(() => convertClashRules([[{ toString: '' }]], policy => policy)).toThrow('error.subscriptionRuleUnsupported')
	})

	it('keeps escaped and bracketed characters inside logical sub-rules', () => {
		const [rule] = convertClashRules(['OR,((DOMAIN-REGEX,^a[(),]b$),(DOMAIN-REGEX,x\\)y)),P'], direct)
		expect(rule).toMatchObject({ mode: 'or', rules: [{ domain_regex: ['^a[(),]b$'] }, { domain_regex: ['x\\)y'] }] })
	})
})

describe('rule sets', () => {
	it('reuses an identical definition and renames a different one', () => {
		const list = [{ type: 'remote', tag: 't', url: 'u1' }]
		expect(mergeRuleSet(list, { type: 'remote', tag: 't', url: 'u1' })).toBe('t')
		expect(mergeRuleSet(list, { type: 'remote', tag: 't', url: 'u2' })).toBe('t-1')
		expect(list.map(entry => entry.tag)).toEqual(['t', 't-1'])
	})

	it('turns geosite and GeoIP matchers into rule sets', () => {
		const config: Record<string, unknown> = {
			route: { rules: [{ geosite: ['cn', '!private'], outbound: 'direct' }, { geoip: '!private', outbound: 'p' }] },
		}
		importGeoRuleSets(config)
		const route = config.route as { rules: unknown[], rule_set: Array<{ tag: string, url: string }> }
		expect(route.rules).toEqual([
			{
				type: 'logical',
				mode: 'or',
				rules: [{ rule_set: ['quenmoor-import-geosite-cn'] }, { rule_set: ['quenmoor-import-geosite-private'], invert: true }],
				outbound: 'direct',
			},
			{ ip_is_private: true, invert: true, outbound: 'p' },
		])
		expect(route.rule_set[0].url).toBe(`${RULE_SET_MIRROR_BASE}/sing-geosite@rule-set/geosite-cn.srs`)
	})
})
