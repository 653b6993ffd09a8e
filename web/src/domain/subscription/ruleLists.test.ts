import { describe, expect, it, vi } from 'vitest'

import { LOCALES, loadTable } from '@/i18n/locales'
import { createTranslator } from '../i18n/message'
import { convertClashRules, listRule } from '../rules/clashRules'
import { importSubscriptionText } from './importText'
import { MiB, utf8Length } from './limits'
import type { ProviderRequest } from './providers'
import { readRuleList, readRuleListHere, type RuleListSource } from './ruleLists'

const source = (text: string, rest: Partial<RuleListSource> = {}): RuleListSource =>
	({ name: 'big', url: 'https://r.example/big', text, size: utf8Length(text), behavior: 'domain', ...rest })

const refusalOf = (run: () => unknown): { key: string, values: Record<string, unknown> } => {
	try {
		run()
	} catch (error) {
		return JSON.parse((error as Error).message)
	}
	throw new Error('no refusal')
}

describe('a downloaded rule list', () => {
	it.each([
		['the published payload form', 'payload:\n  - \'+.a.test\'\n  - \'b.test\'\n', undefined],
		['a text list', '# list\n+.a.test\nb.test\n', 'text'],
		['the rule-set decoder\'s JSON', '{"behavior":"domain","payload":["+.a.test","b.test"]}\n', 'mrs'],
		['YAML in another form', 'payload: [\'+.a.test\', b.test]\n', 'yaml'],
	])('reads %s into its entries', (_, text, format) => {
		expect(readRuleList(source(text, { format })).entries).toEqual(['DOMAIN-SUFFIX,a.test', 'DOMAIN,b.test'])
	})

	it('is named, with its size, as not a rule list when it holds no payload', () => {
		const text = 'proxies: []\n' + 'x-padding: v\n'.repeat(100)
		expect(refusalOf(() => readRuleList(source(text)))).toEqual({
			key: 'error.providerNotRuleList',
			values: { kind: { key: 'subscriptions.ruleProvider' }, name: { literal: 'big' }, url: { literal: 'https://r.example/big' },
				size: { literal: '1.3 KiB' } },
		})
		expect(refusalOf(() => readRuleList(source('{"behavior":"domain","rules":[]}', { format: 'mrs' }))).key).toBe('error.providerNotRuleList')
	})

	// 3 MiB of repeated keys keeps the YAML parser busy for seconds and
	// builds a tree of hundreds of megabytes; the list is refused before.
	it('past 2 MiB, is read only in the plain form, never by the YAML parser', () => {
		const keys = 'x-padding: v\n'.repeat(Math.ceil(3 * MiB / 13))
		expect(refusalOf(() => readRuleList(source(keys)))).toMatchObject({
			key: 'error.providerNotPlainRuleList', values: { size: { literal: '3.1 MiB' }, limit: { literal: '2 MiB' } },
		})
		const plain = `payload:\n${Array.from({ length: 200_000 }, (_, i) => `  - '+.site${i}.test'`).join('\n')}\n`
		expect(utf8Length(plain)).toBeGreaterThan(3 * MiB)
		const { entries, carried } = readRuleList(source(plain))
		expect(entries).toHaveLength(200_000)
		expect(carried?.domain_suffix).toHaveLength(200_000)
	})

	it('carries a long list as the one rule its entries convert to', () => {
		const lines = ['+.A.test', 'b.test', 'c*.test', '.d.test', 'DOMAIN-KEYWORD-x']
		const text = Array.from({ length: 1_200 }, (_, i) => lines[i % lines.length]!.replace('test', `t${i}`)).join('\n')
		const { entries, carried } = readRuleList(source(text, { format: 'text' }))
		const one: Record<string, unknown[]> = {}
		for (const rule of convertClashRules(entries.map(entry => `${entry},DIRECT`), () => 'direct')) {
			for (const [field, values] of Object.entries(rule)) {
				if (field !== 'outbound') {
					(one[field] ??= []).push(...values as unknown[])
				}
			}
		}
		expect(carried).toEqual(one)
		expect(listRule(['IP-CIDR,10.0.0.0/8', 'IP-CIDR6, ::1/128 ', 'DOMAIN,Upper.Test'])).toEqual(
			{ ip_cidr: ['10.0.0.0/8', '::1/128'], domain: ['upper.test'] })
	})
})

describe('a rule provider too large for the profile', () => {
	const DOCUMENT = [
		'proxies:',
		'  - {name: A, type: ss}',
		'rule-providers:',
		'  big: {type: http, behavior: domain, url: "https://r.example/big.txt", format: text}',
		'rules:',
		'  - RULE-SET,big,DIRECT',
		'  - MATCH,A',
	].join('\n')
	const convertNodes = async () => JSON.stringify({
		outbounds: [{ type: 'shadowsocks', tag: 'A', server: '127.0.0.1', server_port: 1000, method: 'aes-128-gcm', password: 'p' }],
	})

	async function refusal(loadProvider: (request: ProviderRequest) => Promise<string>) {
		const readRuleList = vi.fn(readRuleListHere)
		const message = await importSubscriptionText(DOCUMENT, { convertNodes, loadProvider, readRuleList })
			.then(() => '', (error: unknown) => (error as Error).message)
		return { message, read: readRuleList.mock.calls.length }
	}

	it('is refused by its size unread, naming the provider, its size and that it is no rule list it can carry', async () => {
		// A million names, as the native side answers them past the limit
		// it was asked to hold.
		const requests: ProviderRequest[] = []
		const fromNative = await refusal(async request => {
			requests.push(request)
			throw new Error(JSON.stringify({ key: 'error.subscriptionTooLarge', values: { size: 13_000_000 } }))
		})
		expect(requests.map(request => request.sizeLimit)).toEqual([6 * MiB])
		// The same list where the text reaches the page (a host without the limit).
		const list = Array.from({ length: 1_000_000 }, (_, i) => `+.a${String(i).padStart(6, '0')}.cn`).join('\n')
		const fromText = await refusal(async () => list)
		for (const { message, read } of [fromNative, fromText]) {
			expect(read).toBe(0)
			expect(createTranslator(await loadTable('en')).translate(message)).toBe('The rule provider "big" at https://r.example/big.txt was not read: '
				+ 'at 12.4 MiB it is not a rule list a profile can carry, as a whole profile holds at most 6 MiB. The previous profile was not replaced.')
		}
		for (const locale of LOCALES) {
			const text = createTranslator(await loadTable(locale)).translate(fromNative.message)
			expect(text, locale).toContain('big')
			expect(text, locale).toContain('12.4 MiB')
			expect(text, locale).toContain('6 MiB')
			expect(text, locale).not.toMatch(/\{|error\./)
		}
	})
})
