import { describe, expect, it } from 'vitest'

import { ruleShown } from './ruleShown'

describe('a connection\'s rule as it is shown', () => {
	it.each([
		// rule, payload: kind key, kind text, values, policy key
		['domain', '["localhost"]', 'rules.typeDomain', '', 'localhost', ''],
		['domain_suffix', '["a.example","b.example"]', 'rules.typeDomainSuffix', '', 'a.example, b.example', ''],
		['port', '[443]', 'rules.typePort', '', '443', ''],
		['rule_set', 'geosite-cn', 'connections.matchRuleSet', '', 'geosite-cn', ''],
		['final', '', 'rules.fallback', '', '', ''],
		['app_policy', 'firefox=proxy', 'rules.application', '', 'firefox', 'connections.proxyLabel'],
		// sing-box's controller: one text with the action after it.
		['domain_suffix=[a.example b.example] => route(Proxy)', '', 'rules.typeDomainSuffix', '', 'a.example, b.example', ''],
		['ip_is_private=true => route(direct)', '', 'connections.matchPrivateAddress', '', 'true', ''],
		// A kind this page does not know keeps the core's word, cleaned.
		['geoip', 'cn', '', 'geoip', 'cn', ''],
		['\u202Egeoip', '\u202Ecn', '', 'geoip', 'cn', ''],
		[undefined, undefined, '', '', '', ''],
	])('%j %j', (rule, payload, kindKey, kindText, values, policyKey) => {
		expect(ruleShown(rule, payload)).toEqual({ kindKey, kindText, values, policyKey })
	})
})
