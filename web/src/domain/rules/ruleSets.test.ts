import { describe, expect, it } from 'vitest'

import { importGeoRuleSets } from './ruleSets'

// The reading of a route rule that sing-box documents: inside a default rule
// the destination-address matchers (domain*, geosite, geoip, ip_cidr,
// ip_is_private, and what included rule sets hold) form one OR group, the
// source-address matchers another, the ports another; the groups and every
// other field are ANDed; `invert` negates the whole rule. Written from the
// documentation, independently of the conversion, so that a rule and its
// conversion can be compared on the same connections.

type Rule = Record<string, unknown>

interface Connection {
	label: string
	domain?: string
	ip?: string
	sourceIp: string
	port: number
	network: 'tcp' | 'udp'
}

// What the mirror's rule sets hold, by the name the documents use.
const SET_DATA: Record<string, { domain_suffix?: string[], ip_cidr?: string[] }> = {
	'geosite-cn': { domain_suffix: ['cn', 'baidu.com', 'qq.com'] },
	'geosite-geolocation-!cn': { domain_suffix: ['google.com', 'example.com'] },
	'geosite-category-ads-all': { domain_suffix: ['ads.example'] },
	'geoip-cn': { ip_cidr: ['1.0.1.0/24', '36.0.0.0/8'] },
	'geoip-us': { ip_cidr: ['8.8.8.0/24'] },
}

function ipv4(text: string): number {
	return text.split('.').reduce((value, part) => value * 256 + Number(part), 0)
}

function inCidr(ip: string | undefined, cidr: string): boolean {
	if (ip === undefined) {
		return false
	}
	const [base, bits] = cidr.split('/')
	const size = 2 ** (32 - Number(bits))
	return Math.floor(ipv4(ip) / size) === Math.floor(ipv4(base) / size)
}

const PRIVATE = ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '127.0.0.0/8']
const isPrivate = (ip: string | undefined) => PRIVATE.some(cidr => inCidr(ip, cidr))
const list = (value: unknown): unknown[] => Array.isArray(value) ? value : [value]

function suffixMatches(domain: string | undefined, suffix: string): boolean {
	return domain !== undefined && (domain === suffix || domain.endsWith(`.${suffix}`))
}

function setMatches(name: string, ip: string | undefined, domain: string | undefined): boolean {
	const data = SET_DATA[name]
	if (!data) {
		throw new Error(`no rule set ${name}`)
	}
	return (data.domain_suffix ?? []).some(suffix => suffixMatches(domain, suffix))
		|| (data.ip_cidr ?? []).some(cidr => inCidr(ip, cidr))
}

function geoName(item: unknown): { name: string, inverted: boolean } {
	const text = String(item)
	return text.startsWith('!') ? { name: text.slice(1), inverted: true } : { name: text, inverted: false }
}

// `setName` maps the tag of a rule_set entry to the name of its data.
function matches(rule: Rule, c: Connection, setName: (tag: string) => string): boolean {
	let result: boolean
	if (rule.type === 'logical') {
		const inner = (rule.rules as Rule[]).map(part => matches(part, c, setName))
		result = rule.mode === 'or' ? inner.some(Boolean) : inner.every(Boolean)
	} else {
		const destination: boolean[] = []
		const source: boolean[] = []
		const others: boolean[] = []
		const matchSource = rule.rule_set_ip_cidr_match_source === true
		for (const [key, value] of Object.entries(rule)) {
			switch (key) {
			case 'domain':
				destination.push(list(value).some(item => item === c.domain))
				break
			case 'domain_suffix':
				destination.push(list(value).some(item => suffixMatches(c.domain, String(item))))
				break
			case 'ip_cidr':
				destination.push(list(value).some(item => inCidr(c.ip, String(item))))
				break
			case 'ip_is_private':
				destination.push(value === true && isPrivate(c.ip))
				break
			case 'source_ip_is_private':
				source.push(value === true && isPrivate(c.sourceIp))
				break
			case 'geosite':
				destination.push(list(value).some(item => {
					const { name, inverted } = geoName(item)
					return setMatches(`geosite-${name}`, undefined, c.domain) !== inverted
				}))
				break
			case 'geoip':
			case 'source_geoip': {
				const ip = key === 'geoip' ? c.ip : c.sourceIp
				const hit = list(value).some(item => {
					const { name, inverted } = geoName(item)
					const found = name === 'private' ? isPrivate(ip) : setMatches(`geoip-${name}`, ip, undefined)
					return found !== inverted
				})
				;(key === 'geoip' ? destination : source).push(hit)
				break
			}
			case 'rule_set': {
				const hit = list(value).some(tag => matchSource
					? setMatches(setName(String(tag)), c.sourceIp, undefined)
					: setMatches(setName(String(tag)), c.ip, c.domain))
				;(matchSource ? source : destination).push(hit)
				break
			}
			case 'port':
				others.push(list(value).includes(c.port))
				break
			case 'network':
				others.push(list(value).includes(c.network))
				break
			case 'rule_set_ip_cidr_match_source':
			case 'invert':
			case 'outbound':
			case 'action':
			case 'server':
				break
			default:
				throw new Error(`the test reads no ${key}`)
			}
		}
		result = (destination.length === 0 || destination.some(Boolean))
			&& (source.length === 0 || source.some(Boolean))
			&& others.every(Boolean)
	}
	return rule.invert === true ? !result : result
}

const CONNECTIONS: Connection[] = [
	{ label: 'a Chinese site', domain: 'www.baidu.com', ip: '93.184.216.34', sourceIp: '192.168.1.2', port: 443, network: 'tcp' },
	{ label: 'a Chinese site by fake IP', domain: 'www.qq.com', ip: '198.18.0.7', sourceIp: '192.168.1.2', port: 80, network: 'tcp' },
	{ label: 'a private address', ip: '10.1.2.3', sourceIp: '192.168.1.2', port: 22, network: 'tcp' },
	{ label: 'a Chinese address', ip: '1.0.1.5', sourceIp: '100.64.0.9', port: 443, network: 'udp' },
	{ label: 'a site abroad', domain: 'www.example.com', ip: '93.184.216.34', sourceIp: '100.64.0.9', port: 443, network: 'tcp' },
	{ label: 'an address abroad', ip: '8.8.8.8', sourceIp: '192.168.1.2', port: 53, network: 'udp' },
	{ label: 'an advert', domain: 'x.ads.example', ip: '203.0.113.9', sourceIp: '192.168.1.2', port: 443, network: 'tcp' },
]

function converted(rule: Rule): { rule: Rule, setName: (tag: string) => string } {
	const config: Rule = { route: { rules: [structuredClone(rule)] } }
	importGeoRuleSets(config)
	const route = config.route as { rules: Rule[], rule_set?: Array<{ tag: string, url: string }> }
	const names = new Map((route.rule_set ?? []).map(entry => [entry.tag, /\/([^/]+)\.srs$/.exec(entry.url)![1]]))
	return { rule: route.rules[0], setName: tag => names.get(tag) ?? tag }
}

describe('geo matchers as rule sets, read as sing-box reads the rule', () => {
	// The rule of sing-box's own fake-IP example: private and Chinese
	// destinations, by name or by address, go direct.
	const FAKE_IP_RULE = { geosite: 'cn', geoip: ['private', 'cn'], outbound: 'direct' }

	it('keeps the fake-IP example sending Chinese and private destinations direct', () => {
		const { rule, setName } = converted(FAKE_IP_RULE)
		expect(CONNECTIONS.filter(c => matches(rule, c, setName)).map(c => c.label)).toEqual([
			'a Chinese site', 'a Chinese site by fake IP', 'a private address', 'a Chinese address',
		])
	})

	it.each([
		['the fake-IP example', FAKE_IP_RULE],
		['a domain matcher beside geosite, ANDed with a port', { domain_suffix: ['example.com'], geosite: 'cn', port: [443], outbound: 'direct' }],
		['an inverted GeoIP with a network', { geoip: '!cn', network: ['tcp'], outbound: 'proxy' }],
		['source and destination groups', { source_geoip: 'private', geosite: 'cn', geoip: 'cn', outbound: 'direct' }],
		['a whole rule inverted', { ip_cidr: ['8.8.8.0/24'], geoip: 'cn', invert: true, outbound: 'proxy' }],
		['an inverted name inside an inverted rule', { geoip: '!private', invert: true, outbound: 'direct' }],
		['a name with "!" inside', { geosite: ['geolocation-!cn'], geoip: 'us', outbound: 'proxy' }],
		['an own rule set beside geo names', { rule_set: ['geosite-category-ads-all'], geosite: 'cn', outbound: 'block' }],
		['a rule set read against sources', { rule_set: ['geoip-cn'], rule_set_ip_cidr_match_source: true, geosite: 'cn', outbound: 'direct' }],
		['geo names inside a logical rule', {
			type: 'logical', mode: 'and', rules: [{ geosite: 'cn', geoip: 'cn' }, { network: ['tcp'] }], outbound: 'direct',
		}],
	])('%s routes every connection as before', (_, rule) => {
		const after = converted(rule)
		for (const c of CONNECTIONS) {
			expect(matches(after.rule, c, after.setName), c.label).toBe(matches(rule, c, name => name))
		}
	})

	it('writes one OR group per address kind and ANDs only across kinds', () => {
		expect(converted({ domain_suffix: ['a.com'], geosite: 'cn', geoip: ['private'], port: [443], outbound: 'direct' }).rule).toEqual({
			type: 'logical',
			mode: 'and',
			rules: [
				{ port: [443] },
				{
					type: 'logical',
					mode: 'or',
					rules: [{ domain_suffix: ['a.com'] }, { rule_set: ['quenmoor-import-geosite-cn'] }, { ip_is_private: true }],
				},
			],
			outbound: 'direct',
		})
		expect(converted({ geosite: 'cn', geoip: 'cn', server: 'local' }).rule).toEqual({
			type: 'logical',
			mode: 'or',
			rules: [{ rule_set: ['quenmoor-import-geosite-cn'] }, { rule_set: ['quenmoor-import-geoip-cn'] }],
			server: 'local',
		})
	})

	it('takes "!" inside a name as part of it and a leading one as inversion', () => {
		const config: Rule = { route: { rules: [{ geosite: ['geolocation-!cn', '!geolocation-!cn'], outbound: 'proxy' }] } }
		importGeoRuleSets(config)
		const route = config.route as { rules: Rule[], rule_set: Array<{ tag: string, url: string }> }
		expect(route.rules[0].rules).toEqual([
			{ rule_set: ['quenmoor-import-geosite-geolocation-!cn'] },
			{ rule_set: ['quenmoor-import-geosite-geolocation-!cn'], invert: true },
		])
		expect(route.rule_set).toHaveLength(1)
		expect(route.rule_set[0].url).toMatch(/\/sing-geosite@rule-set\/geosite-geolocation-!cn\.srs$/)
	})

	it.each([
		['a name of two inversions', { geosite: '!!cn' }, 'geosite="!!cn"'],
		['a name with a slash', { geoip: ['cn', 'x/y'] }, 'geoip=["cn","x/y"]'],
		['an empty list', { geosite: [] }, 'geosite=[]'],
	])('refuses %s without suggesting another format', (_, matcher, detail) => {
		const config: Rule = { route: { rules: [{ ...matcher, outbound: 'direct' }] } }
		let message = ''
		try {
			importGeoRuleSets(config)
		} catch (error) {
			message = (error as Error).message
		}
		expect(JSON.parse(message)).toEqual({ key: 'error.subscriptionMatcherUnsupported', values: { detail: { literal: detail } } })
	})
})
