import fc from 'fast-check'
import { Document, isScalar, visit } from 'yaml'
import { describe, expect, it } from 'vitest'

import { parseClientIni } from './clientIni/parse'
import { parseDeepLink } from './deeplink'
import { convertClashRules, parseLogicalRule } from './rules/clashRules'
import { parseRuleFile } from './rules/ruleFile'
import { ImportError } from './subscription/errors'
import { detectSubscriptionFormat, importSubscriptionText } from './subscription/importText'
import { parseSubscriptionUserinfo } from './subscription/userinfo'
import { readYaml, YamlValueError } from './subscription/yaml'

// Property tests of the parsers of outside text (subscriptions in every
// format, client configuration lists, Clash YAML, share links, rule files
// and rules, links and headers): whatever the text, they answer or refuse
// with their own error, never with a TypeError or a RangeError from deep
// inside; what they read and write back reads back the same.

const RUNS = { numRuns: 300 }

// Pieces subscriptions are made of, so that random texts reach past the
// first checks of each parser.
const FRAGMENTS = [
	'proxies:', 'proxy-groups:', 'rules:', 'proxy-providers:', 'rule-providers:', 'outbounds:',
	'  - {name: a, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p}',
	'  - {name: g, type: select, proxies: [a, DIRECT]}', '  - MATCH,g', '  - DOMAIN-SUFFIX,example.test,a',
	'  - AND,((DOMAIN,a.test),(NOT,((IP-CIDR,10.0.0.0/8,no-resolve)))),g', '  - RULE-SET,x,g', '  - SUB-RULE,(NETWORK,tcp),s',
	'  x: {type: http, url: "https://p.example/x", interval: 3600, behavior: domain}', '&a [*a, *a]', '*a', '<<: *a',
	'[General]', '[Proxy]', '[Proxy Group]', '[Rule]', 'a = ss, 127.0.0.1, 8388, encrypt-method=aes-128-gcm, password=p',
	'g = select, a, DIRECT', 'FINAL,g', 'DOMAIN,example.test,a', 'ss://YWVzLTEyOC1nY206cA@127.0.0.1:8388#a',
	'vmess://eyJhZGQiOiIxMjcuMC4wLjEifQ==', '{"outbounds":[{"type":"direct","tag":"d"}]}', '- ', '  ', ':', ',', '"', '\'', '{', '[',
	'\uFEFF', '\u202E', '\0', '#', '//', 'payload:', '  - "+.example.test"', '  - "10.0.0.0/8"',
]
const subscriptionText = fc.oneof(
	fc.string({ maxLength: 400 }),
	fc.string({ unit: 'grapheme', maxLength: 200 }),
	fc.array(fc.oneof(fc.constantFrom(...FRAGMENTS), fc.string({ maxLength: 20 })), { maxLength: 30 }).map(lines => lines.join('\n')),
	fc.array(fc.constantFrom(...FRAGMENTS), { maxLength: 30 }).map(lines => btoa(unescape(encodeURIComponent(lines.join('\n'))))),
)

// Throws again anything that is not the parser's own refusal.
function ownErrorsOnly(own: (error: unknown) => boolean) {
	return (error: unknown) => {
		if (!own(error)) {
			throw error
		}
	}
}
const importError = (error: unknown) => error instanceof ImportError
const ruleFileError = (error: unknown) => error instanceof ImportError
	|| (error instanceof Error && error.constructor === Error && /^customRules\.\w+$/.test(error.message))

const noNodes = async () => '{"outbounds":[]}'

describe('subscription import', () => {
	it('detects a format or refuses with its own error', () => {
		fc.assert(fc.property(subscriptionText, text => {
			try {
				detectSubscriptionFormat(text)
			} catch (error) {
				ownErrorsOnly(importError)(error)
			}
		}), RUNS)
	})

	it('imports a text or refuses with its own error', async () => {
		await fc.assert(fc.asyncProperty(subscriptionText, async text => {
			await importSubscriptionText(text, { convertNodes: noNodes }).catch(ownErrorsOnly(importError))
		}), RUNS)
	})

	it('takes its own output back as it is', async () => {
		const outbound = fc.record({
			type: fc.constantFrom('direct', 'shadowsocks', 'socks', 'http'),
			tag: fc.string({ minLength: 1, maxLength: 12 }),
			server: fc.constant('127.0.0.1'),
			server_port: fc.integer({ min: 1, max: 65535 }),
		})
		await fc.assert(fc.asyncProperty(fc.uniqueArray(outbound, { selector: node => node.tag, minLength: 1, maxLength: 8 }),
			async outbounds => {
				let first: string
				try {
					first = await importSubscriptionText(JSON.stringify({ outbounds }), { convertNodes: noNodes })
				} catch (error) {
					ownErrorsOnly(importError)(error)
					return
				}
				expect(await importSubscriptionText(first, { convertNodes: noNodes })).toBe(first)
			}), { numRuns: 100 })
	})
})

describe('client configuration lists', () => {
	it('read or refuse with their own error', () => {
		fc.assert(fc.property(subscriptionText, text => {
			try {
				parseClientIni(text)
			} catch (error) {
				ownErrorsOnly(importError)(error)
			}
		}), RUNS)
	})
})

// Clash documents merge with `<<`, so the reader takes a plain `<<` key for
// a merge: a writer for it quotes that key.
function writeYaml(value: unknown): string {
	const document = new Document(value)
	visit(document, {
		Pair(_, pair) {
			if (isScalar(pair.key) && pair.key.value === '<<') {
				pair.key.type = 'QUOTE_DOUBLE'
			}
		},
	})
	return document.toString()
}

describe('Clash YAML', () => {
	it('reads any text or refuses with its own error', () => {
		fc.assert(fc.property(subscriptionText, text => {
			try {
				readYaml(text)
			} catch (error) {
				ownErrorsOnly(e => e instanceof YamlValueError)(error)
			}
		}), RUNS)
	})

	it('reads back what was written', () => {
		fc.assert(fc.property(fc.jsonValue({ maxDepth: 6 }), value => {
			// JSON has no -0; YAML writes it as "-0" and reads back -0.
			const plain = JSON.parse(JSON.stringify(value)) as unknown
			expect(readYaml(writeYaml(plain))).toEqual(plain)
		}), { ...RUNS, examples: [[{ '<<': null }], [{ a: [{ '<<': 1 }] }]] })
	})
})

describe('rules', () => {
	const ruleLine = fc.oneof(
		fc.string({ maxLength: 80 }),
		fc.array(fc.oneof(fc.constantFrom('DOMAIN', 'AND', 'OR', 'NOT', 'IP-CIDR', 'DST-PORT', 'MATCH', 'RULE-SET', 'no-resolve',
			'(', ')', '((', '))', ',', '10.0.0.0/8', '80-443', 'example.test', 'g'), fc.string({ maxLength: 6 })), { maxLength: 16 })
			.map(parts => parts.join('')),
	)

	it('convert or refuse with their own error', () => {
		fc.assert(fc.property(fc.array(fc.oneof(ruleLine, fc.anything()), { maxLength: 10 }), rules => {
			try {
				convertClashRules(rules, policy => policy)
			} catch (error) {
				ownErrorsOnly(importError)(error)
			}
		}), RUNS)
	})

	it('logical rules of any nesting refuse with their own error', () => {
		const nested = fc.integer({ min: 1, max: 200 }).map(depth => `${'AND,(('.repeat(depth)}DOMAIN,a${'))'.repeat(depth)}`)
		fc.assert(fc.property(fc.oneof(ruleLine, nested), text => {
			try {
				parseLogicalRule(text, 0, true)
			} catch (error) {
				ownErrorsOnly(importError)(error)
			}
		}), RUNS)
	})

	it('rule files read or refuse with their own error', async () => {
		await fc.assert(fc.asyncProperty(subscriptionText, async text => {
			await parseRuleFile(text).catch(ownErrorsOnly(ruleFileError))
		}), RUNS)
	})
})

describe('links and headers', () => {
	it('a link is read or set aside, never thrown on', () => {
		const link = fc.oneof(fc.string({ maxLength: 200 }), fc.webUrl(),
			fc.tuple(fc.constantFrom('clash://install-config?url=', 'quenmoor://', 'clashmeta://x?url='), fc.webUrl(), fc.string())
				.map(parts => parts.join('')))
		fc.assert(fc.property(link, text => {
			parseDeepLink(text)
		}), RUNS)
	})

	it('the usage header reads back what was written', () => {
		const count = fc.maxSafeNat()
		fc.assert(fc.property(count, count, count, fc.integer({ min: 0, max: 8_640_000_000_000 }), (upload, download, total, expire) => {
			const header = `upload=${upload}; download=${download}; total=${total}; expire=${expire}`
			expect(parseSubscriptionUserinfo(header)).toEqual({ upload, download, total, expire })
		}), RUNS)
		fc.assert(fc.property(fc.string({ maxLength: 200 }), text => {
			parseSubscriptionUserinfo(text)
		}), RUNS)
	})
})
