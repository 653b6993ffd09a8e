import { describe, expect, it } from 'vitest'

import { maskSecrets } from './mask'

describe('masking secrets', () => {
	it.each([
		['colour codes go', '\u001b[31mERROR\u001b[0m x', 'ERROR x'],
		['share links as a whole', 'import vmess://eyJhZGQiOiIxIn0= done', 'import [REDACTED] done'],
		['every share scheme', 'a ss://x b Trojan://y<c> hy2://z"', 'a [REDACTED] b [REDACTED]<c> [REDACTED]"'],
		['credentials in a web address', 'GET https://alice:s3cret@example.test/path ok',
			'GET https://[REDACTED]@example.test/path ok'],
		['subscription path segments', 'fetch https://example.test/sub/abc123?x=1 and /token/zzz/rest',
			'fetch https://example.test/sub/[REDACTED]?x=1 and /token/[REDACTED]/rest'],
		['token query keeps the rest', 'https://example.test/api?token=abc&flag=1#frag',
			'https://example.test/api?token=[REDACTED]&flag=1#frag'],
		['other secret parameters', '?ACCESS_TOKEN=q&uuid=u&keep=k', '?ACCESS_TOKEN=[REDACTED]&uuid=[REDACTED]&keep=k'],
		['Authorization header', 'Authorization: Bearer abc.def, next', 'Authorization: Bearer [REDACTED], next'],
		['Basic without the header name', 'using basic dXNlcjpwYXNz now', 'using basic [REDACTED] now'],
		['quoted JSON field', '{"password": "p\\"w", "user": "bob"}', '{"password": "[REDACTED]", "user": "bob"}'],
		['single-quoted field', "secret='abc def'", "secret='[REDACTED]'"],
		['bare field up to a comma', 'uuid=1234-5678, port=1', 'uuid=[REDACTED], port=1'],
		['field name as the end of a longer name', 'userPassword: hunter2}', 'userPassword: [REDACTED]}'],
		['nothing secret stays as it is', '2026-01-02 03:04:05  INFO[0001] inbound/mixed ok', '2026-01-02 03:04:05  INFO[0001] inbound/mixed ok'],
	])('%s', (_, line, masked) => {
		expect(maskSecrets(line)).toBe(masked)
	})
})
