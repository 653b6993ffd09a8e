import { describe, expect, it } from 'vitest'

import { typedAddressProblem } from './typedAddress'

describe('a typed subscription address', () => {
	it.each([
		['an https address', 'https://provider.example/sub?token=abc', undefined],
		['plain http, which the native side judges', 'http://provider.example/sub', undefined],
		['a loopback address with a port', 'http://127.0.0.1:8080/sub', undefined],
		['a scheme typed wrong', 'htp:/not a url', 'native.subscriptionUrlInvalid'],
		['words', 'not a url', 'native.subscriptionUrlInvalid'],
		['another scheme, named', 'ftp://provider.example/sub', { key: 'subscriptions.urlSchemeUnsupported', values: { scheme: { literal: 'ftp' } } }],
		['a node\'s share link', 'vless://6b1c@node.example:443?security=reality#Tokyo', 'subscriptions.urlIsShareLink'],
		['a Shadowsocks share link', 'SS://YWVzLTEyOC1nY206cA@node.example:8388#HK', 'subscriptions.urlIsShareLink'],
		['a scheme without a host', 'https://', 'native.subscriptionUrlInvalid'],
		['a host and path without the scheme', 'example.com/sub',
			{ key: 'subscriptions.urlNeedsScheme', values: { url: { literal: 'https://example.com/sub' } } }],
		['a host and port without the scheme', 'example.com:8443/sub?x=1',
			{ key: 'subscriptions.urlNeedsScheme', values: { url: { literal: 'https://example.com:8443/sub?x=1' } } }],
	])('%s', (_, text, expected) => {
		expect(typedAddressProblem(text)).toEqual(expected)
	})
})
