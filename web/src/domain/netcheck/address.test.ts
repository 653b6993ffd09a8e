import { describe, expect, it } from 'vitest'

import { isPublicIp, normalizeIp } from './address'

describe('normalizeIp', () => {
	it.each([
		[' 010.001.000.009 ', '10.1.0.9'],
		['[::ffff:c0a8:101]', '192.168.1.1'],
		['::ffff:192.168.1.1', '192.168.1.1'],
		['2606:4700:0:0::1', '[2606:4700::1]'],
		['[2606:4700::1]', '[2606:4700::1]'],
		['FE80::1', '[fe80::1]'],
		['256.1.1.1', ''],
		['1.2.3', ''],
		['1.2.3.4.5', ''],
		['1234.1.1.1', ''],
		['example.com', ''],
		['2606::zz', ''],
		['', ''],
	])('%j → %j', (text, expected) => {
		expect(normalizeIp(text)).toBe(expected)
	})
})

describe('isPublicIp', () => {
	it.each([
		['172.15.0.1', true], ['172.32.0.1', true], ['172.16.0.1', false], ['172.31.255.255', false],
		['100.63.0.1', true], ['100.64.0.1', false], ['100.127.255.255', false], ['100.128.0.1', true],
		['224.0.0.1', false], ['0.1.2.3', false], ['223.1.1.1', true], ['8.8.8.8', true],
		['10.1.1.1', false], ['127.0.0.1', false], ['169.254.3.3', false], ['192.168.0.1', false],
		['198.18.0.1', false], ['198.19.255.1', false], ['198.20.0.1', true], ['192.0.0.8', false],
		['192.0.2.1', false], ['198.51.100.1', false], ['203.0.113.7', false], ['203.0.114.7', true],
		['[::ffff:c0a8:101]', false], ['2001:db8::1', false], ['2606:4700::1', true], ['3fff::1', true],
		['fe80::1', false], ['::1', false], ['', false], ['nonsense', false],
	])('%s → %s', (text, expected) => {
		expect(isPublicIp(text)).toBe(expected)
	})
})
