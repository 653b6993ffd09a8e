import { describe, expect, it } from 'vitest'

import { parseDeepLink } from './deeplink'

const code16 = 'abcdefghijklmnop'

describe('deep links', () => {
	it.each([
		[`quenmoor://subscription/import?code=${code16}`, { kind: 'import', code: code16 }],
		[`quenmoor://subscription/import/?token=${code16}`, { kind: 'import', code: code16 }],
		[`quenmoor://subscription/import?code=${code16.slice(1)}`, { kind: 'rejected' }],
		[`quenmoor://subscription/import?code=${code16}&x=1`, { kind: 'rejected' }],
		[`quenmoor://subscription/import?key=${code16}`, { kind: 'rejected' }],
		['clash://install-config?url=http://sub.example/a', { kind: 'rejected' }],
		['clash://install-config?url=https://sub.example/a&name=%20Home%20', { kind: 'importUrl', url: 'https://sub.example/a', name: 'Home' }],
		['clash://install-config?url=http://127.0.0.1:8/a', { kind: 'importUrl', url: 'http://127.0.0.1:8/a', name: '' }],
		['clash://install-config?url=https://u:p@sub.example/a', { kind: 'rejected' }],
		['clashmeta:///install-config?url=https://sub.example/a', { kind: 'importUrl', url: 'https://sub.example/a', name: '' }],
		['clash://install-config?url=https://sub.example/a&name=%E2%80%AEgnp.exe%0A', { kind: 'importUrl', url: 'https://sub.example/a', name: 'gnp.exe' }],
		[`clash://install-config?url=https://sub.example/a&name=${'名'.repeat(4000)}`, { kind: 'importUrl', url: 'https://sub.example/a', name: `${'名'.repeat(79)}…` }],
		['quenmoor://nodes/extra', undefined],
		['quenmoor://connect', { kind: 'connect' }],
		['https://example.com', undefined],
		['not a url', undefined],
	])('%s', (link, expected) => {
		expect(parseDeepLink(link)).toEqual(expected)
	})
})
