import { describe, expect, it } from 'vitest'

import { ruleSelectGroupsHolding } from './ruleGroups'
import type { Config } from './selectors'

// A converter's Clash document as the client reads it: a url-test group
// takes the catch-all, two select groups take a rule each.
const config: Config = {
	outbounds: [
		{ type: 'trojan', tag: 'Paris-01' },
		{ type: 'trojan', tag: 'Paris-02' },
		{ type: 'urltest', tag: 'Auto', outbounds: ['Paris-01', 'Paris-02'] },
		{ type: 'selector', tag: 'Streaming', outbounds: ['Auto', 'Paris-01', 'Paris-02'] },
		{ type: 'selector', tag: 'Apple', outbounds: ['direct', 'Paris-01'] },
		{ type: 'selector', tag: 'Unused', outbounds: ['Paris-02'] },
		{ type: 'selector', tag: 'select', outbounds: ['Paris-01', 'Paris-02'] },
		{ type: 'direct', tag: 'direct' },
	],
	route: {
		rules: [
			{ domain_suffix: ['netflix.com'], outbound: 'Streaming' },
			{ domain_suffix: ['apple.com'], outbound: 'Apple' },
			{ domain_suffix: ['nf.example'], outbound: 'Streaming' },
			{ domain_suffix: ['own.example'], outbound: 'select' },
			{ outbound: 'Auto' },
		],
	},
}

describe('ruleSelectGroupsHolding', () => {
	it.each([
		['Paris-02', ['Streaming']],
		['Paris-01', ['Streaming', 'Apple']],
		['Auto', ['Streaming']],
		['Lyon-03', []],
	])('names the select groups a rule reaches that hold %s', (tag, groups) => {
		expect(ruleSelectGroupsHolding(config, tag)).toEqual(groups)
	})

	it('finds none without rules', () => {
		expect(ruleSelectGroupsHolding({ outbounds: config.outbounds }, 'Paris-01')).toEqual([])
	})
})
