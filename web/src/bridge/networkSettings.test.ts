import { describe, expect, it } from 'vitest'

import {
	defaultNetworkSettings,
	defaultTunSettings,
	isCidr,
	isIPv4,
	isIPv6,
	localProxyAddress,
	parseRouteExclusions,
	validateMtu,
	validatePort,
} from './networkSettings'

describe('defaults', () => {
	it('are a fresh record on every call', () => {
		const first = defaultTunSettings()
		first.routeExclude.push('10.0.0.0/8')
		first.mtu = 9000
		expect(defaultTunSettings()).toEqual({
			stack: 'sing-tun',
			mtu: 1500,
			strictRoute: true,
			ipv6: false,
			autoRedirect: false,
			routeExclude: [],
			killSwitch: false,
			dnsMode: 'fakeip',
			dnsRemote: 'cloudflare',
			dnsDomestic: 'local',
		})
		expect(defaultNetworkSettings()).toMatchObject({ proxyPort: 2080, allowLan: false })
	})
})

describe('validatePort', () => {
	it.each([[' 2080 ', 2080], ['1024', 1024], [65535, 65535], ['08080', 8080]])('accepts %j', (raw, port) => {
		expect(validatePort(raw)).toBe(port)
	})
	it.each([1023, 65536, '20.80', '1e3', '', '  ', '-2080', '+2080', null, undefined, '99999999999999999999'])('refuses %j', raw => {
		expect(() => validatePort(raw)).toThrow('settings.portInvalid')
	})
	it('formats the local proxy address', () => {
		expect(localProxyAddress(' 7890')).toBe('127.0.0.1:7890')
	})
})

describe('validateMtu', () => {
	it.each([1280, 9000, '1500'])('accepts %j', raw => {
		expect(validateMtu(raw)).toBe(Number(raw))
	})
	it.each([1279, 9001, 'abc'])('refuses %j', raw => {
		expect(() => validateMtu(raw)).toThrow('settings.tunMtuInvalid')
	})
})

describe('addresses', () => {
	it.each([
		['192.168.001.1', true],
		['255.255.255.255', true],
		['256.0.0.1', false],
		['1.2.3', false],
		['1.2.3.4.5', false],
		['1..3.4', false],
	])('IPv4 %s → %s', (text, valid) => {
		expect(isIPv4(text)).toBe(valid)
	})

	it.each([
		['::', true],
		['::1', true],
		['fe80::1', true],
		['2001:db8:0:0:0:0:0:1', true],
		['::ffff:10.0.0.0', true],
		['1:2:3:4:5:6:7::', true],
		['2001:db8::1::2', false],
		['1:2:3:4:5:6:7', false],
		['1:2:3:4:5:6:7:8:9', false],
		['1:2:3:4:5:6:7:8::', false],
		['12345::', false],
		['fe80::1%1', false],
		[':1:2:3:4:5:6:7:8', false],
		[':::', false],
		['10.0.0.0', false],
		['::10.0.0.256', false],
	])('IPv6 %s → %s', (text, valid) => {
		expect(isIPv6(text)).toBe(valid)
	})

	it.each([
		['10.0.0.0/8', true],
		['0.0.0.0/0', true],
		['::/0', true],
		['fd00::/8', true],
		['::ffff:10.0.0.0/104', true],
		['2001:db8::/128', true],
		['10.0.0.0/33', false],
		['::/129', false],
		['/8', false],
		['10.0.0.0/', false],
		['10.0.0.0/0008', false],
		['10.0.0.1', false],
	])('CIDR %s → %s', (text, valid) => {
		expect(isCidr(text)).toBe(valid)
	})
})

describe('parseRouteExclusions', () => {
	it('splits at commas and white space and drops repeats', () => {
		expect(parseRouteExclusions('10.0.0.0/8, 10.0.0.0/8 fd00::/8')).toEqual(['10.0.0.0/8', 'fd00::/8'])
		expect(parseRouteExclusions(' \n, ')).toEqual([])
	})

	it.each(['::/0', '0.0.0.0/0', '::ffff:10.0.0.0/104'])('accepts %s', text => {
		expect(parseRouteExclusions(text)).toEqual([text])
	})

	it.each([
		['no prefix', '10.0.0.1'],
		['a prefix too long', '10.0.0.0/33'],
		['a zone suffix', 'fe80::1%1/64'],
		['65 distinct ranges', Array.from({ length: 65 }, (_, i) => `10.${i}.0.0/16`).join(',')],
	])('refuses %s', (_name, text) => {
		expect(() => parseRouteExclusions(text)).toThrow('settings.tunExcludeInvalid')
	})

	it('accepts 64 ranges, counted after repeats are dropped', () => {
		const ranges = Array.from({ length: 64 }, (_, i) => `10.${i}.0.0/16`)
		expect(parseRouteExclusions([...ranges, ...ranges].join(' '))).toHaveLength(64)
	})
})
