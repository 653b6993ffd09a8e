import { describe, expect, it } from 'vitest'

import de from '@/i18n/lang/de.json'
import en from '@/i18n/lang/en.json'
import { createTranslator } from '../i18n/message'
import { importSubscriptionText } from './importText'
import { MAX_SUBSCRIPTION_BYTES } from './limits'
import type { ProviderRequest } from './providers'

// A user who reads German reads a refused import whole in German: the part
// that cannot be carried over is named in the table's words around the
// document's own (its groups, providers, options, rules and values), never
// in English built in code. The check: every word of the English refusal
// that is not the document's own must be missing from the German one, but
// for the few names both languages write alike.

const english = createTranslator(en, 'en')
const german = createTranslator(de, 'de')

// Names both languages write as they are.
const SHARED = new Set(['YAML', 'IP', 'http', 'https', 'MATCH', 'FINAL', 'RULE-SET', 'SUB-RULE', 'true', 'false'])

const words = (text: string) => text.match(/[A-Za-z][A-Za-z'-]*[A-Za-z]/g) ?? []

// Every share link becomes a shadowsocks outbound by its name, every Clash
// proxy by its own; the converter's own refusals play no part here.
async function convertNodes(text: string): Promise<string> {
	const names = text.startsWith('{')
		? (JSON.parse(text) as { proxies: Array<{ name: string }> }).proxies.map(proxy => proxy.name)
		: text.trim().split('\n').filter(line => line.includes('#')).map(line => decodeURIComponent(line.split('#')[1]))
	return JSON.stringify({ outbounds: names.map((tag, i) => ({ type: 'shadowsocks', tag, server: '127.0.0.1', server_port: 2000 + i })) })
}

// Provider bodies by the last piece of their address; any other is a link
// list of one node.
const BODIES: Record<string, string> = {
	// Past what the YAML reader is given: a body built to keep it busy.
	broken: `proxies: ${'['.repeat(MAX_SUBSCRIPTION_BYTES - 64)}`,
	empty: 'no links here',
	noproxies: 'other: 1',
	nameless: 'proxies:\n  - {type: ss, server: a.example, port: 1}',
	nested: 'payload:\n  - RULE-SET,other,DIRECT',
	comma: 'payload:\n  - a.example,b',
	flags: 'payload:\n  - IP-CIDR,1.0.0.0/8,no-resolve,no-resolve',
	logical: 'payload:\n  - AND,((DOMAIN,a.example),(NETWORK,tcp))',
	nopolicy: 'payload:\n  - DOMAIN,a.example,',
	notrule: 'payload:\n  - 1',
}

async function refusalOf(text: string): Promise<string> {
	const loadProvider = async (request: ProviderRequest) => BODIES[request.url.split('/').pop()!] ?? 'ss://x#Far'
	const refusal = await importSubscriptionText(text, { convertNodes, loadProvider }).then(() => undefined, (error: Error) => error.message)
	expect(refusal, 'a refusal').toBeDefined()
	return refusal!
}

const OK = '{name: OK, type: ss, server: ok.example, port: 8388, cipher: aes-128-gcm, password: p}'
const clash = (lines: string[]) => ['proxies:', `  - ${OK}`, ...lines].join('\n')
const groups = (...given: string[]) => clash(['proxy-groups:', ...given.map(group => `  - ${group}`)])
const rules = (...given: string[]) => clash(['rules:', ...given.map(rule => `  - ${rule}`)])
const proxyProvider = (definition: string, use = 'p') =>
	clash([`proxy-providers:\n  p: ${definition}`, `proxy-groups:\n  - {name: G, type: select, use: [${use}]}`])
const ruleProvider = (body: string, behavior = 'classical', rule = 'RULE-SET,r,DIRECT') =>
	clash([`rule-providers:\n  r: {type: http, behavior: ${behavior}, url: "https://r.example/${body}"}`, 'rules:', `  - ${rule}`])
// A logical rule `depth` levels deep.
const nested = (depth: number): string => depth === 0 ? 'DOMAIN,a.example' : `AND,((${nested(depth - 1)}),(NETWORK,tcp))`
const manyProviders = Array.from({ length: 33 }, (_, i) => `  p${i}: {type: http, url: "https://p.example/${i}"}`)

describe('a refused import, read in German', () => {
	it.each([
		['a group naming no node or group', groups('{name: G, type: select, proxies: [Nowhere]}'), ['G', 'Nowhere']],
		['a group without members', groups('{name: G, type: select, proxies: []}'), ['G']],
		['groups in a circle', groups('{name: G, type: select, proxies: [H]}', '{name: H, type: select, proxies: [G]}'), ['G', 'H']],
		['a group whose members are not a list', groups('{name: G, type: select, proxies: OK}'), ['G', 'select']],
		['a group name taken twice', groups('{name: G, type: select, proxies: [OK]}', '{name: G, type: select, proxies: [OK]}'), ['G']],
		['a group option that cannot be used', groups('{name: G, type: url-test, proxies: [OK], interval: 0}'), ['G', 'interval']],
		['a test address that is not a web address', groups('{name: G, type: url-test, proxies: [OK], url: "ftp://t.example"}'), ['G']],
		['a group using a provider that is not there', groups('{name: G, type: select, use: [nope]}'), ['nope']],
		['a name filter that is not a text', groups('{name: G, type: select, include-all-proxies: true, filter: 1}'), ['filter']],
		['proxies that are not a list', 'proxies: 1\nrules: []', ['proxies', 'proxy-groups']],
		['rules that are not a list', clash(['rules: 1']), ['rules']],
		['a port out of range', rules('DST-PORT,70000,DIRECT'), ['port']],
		['a logical destination-IP rule without no-resolve', rules('AND,((DOMAIN,a.example),(IP-CIDR,1.0.0.0/8)),DIRECT'),
			['no-resolve', 'destination-IP']],
		['a logical rule nested past reading', rules(`${nested(40)},DIRECT`), []],
		['a cyclic sub-rule', clash(['rules:\n  - SUB-RULE,(NETWORK,tcp),s', 'sub-rules:\n  s:\n    - SUB-RULE,(NETWORK,udp),s']), ['SUB-RULE']],
		['a missing sub-rule', rules('SUB-RULE,(NETWORK,tcp),gone'), ['gone']],
		['sub-rules that are not a mapping', clash(['rules: []', 'sub-rules: 1']), ['sub-rules']],
		['a sub-rule that is not a text', clash(['rules:\n  - SUB-RULE,(NETWORK,tcp),s', 'sub-rules:\n  s:\n    - 1']), []],
		['a sub-rule without a policy', clash(['rules:\n  - SUB-RULE,(NETWORK,tcp),s', 'sub-rules:\n  s:\n    - DOMAIN']), []],
		['a provider read from a bundle', proxyProvider('{type: http, url: "https://p.example/n", path-in-bundle: a.yaml}'), ['p']],
		['a provider of a type not carried', proxyProvider('{type: ftp, url: "https://p.example/n"}'), ['p', 'ftp']],
		['a provider option that cannot be used', proxyProvider('{type: http, url: "https://p.example/n", size-limit: -1}'), ['p', 'size-limit']],
		['a provider of a format not read', proxyProvider('{type: http, url: "https://p.example/n", format: mrs}'), ['p', 'mrs']],
		['a provider renaming its nodes by expression', proxyProvider('{type: http, url: "https://p.example/n", override: {proxy-name: x}}'), ['p']],
		['a provider override of the wrong kind', proxyProvider('{type: http, url: "https://p.example/n", override: {sni: 1}}'), ['override', 'sni']],
		['a provider override not carried', proxyProvider('{type: http, url: "https://p.example/n", override: {ip-version: v4}}'),
			['override', 'ip-version']],
		['a provider whose YAML cannot be read', proxyProvider('{type: http, url: "https://p.example/broken"}'), ['p', 'YAML']],
		['a provider without nodes', proxyProvider('{type: http, url: "https://p.example/empty"}'), ['p']],
		['a provider without a list of proxies', proxyProvider('{type: http, url: "https://p.example/noproxies"}'), ['p', 'proxies']],
		['a provider with a node that cannot be read', proxyProvider('{type: http, url: "https://p.example/nameless"}'), ['p']],
		['a provider node through a node that is not there', proxyProvider('{type: http, url: "https://p.example/links", override: {dialer-proxy: Gone}}'), ['p', 'Gone']],
		['providers that are not a mapping', clash(['proxy-providers: 1']), []],
		['a provider that is not a definition', clash(['proxy-providers:\n  p: 1']), []],
		['more providers than one list takes', clash(['proxy-providers:', ...manyProviders]), []],
		['a rule set of no provider', rules('RULE-SET,nope,DIRECT'), ['nope']],
		['a rule provider of a behavior not carried', ruleProvider('nested', 'fancy'), ['r', 'behavior']],
		['a classical provider nesting a rule set', ruleProvider('nested'), ['r', 'MATCH', 'FINAL', 'RULE-SET']],
		['a domain provider entry with a comma', ruleProvider('comma', 'domain'), ['r', 'domain']],
		['a rule provider entry that is not a text', ruleProvider('notrule'), ['r']],
		['a rule provider repeating a flag', ruleProvider('flags', 'classical', 'RULE-SET,r,DIRECT,no-resolve'), ['r']],
		['a logical rule under a source-address rule set', ruleProvider('logical', 'classical', 'RULE-SET,r,DIRECT,src'),
			['r', 'RULE-SET', 'src']],
		['a client list remote with an address that is not one', '[server_remote]\nftp://p.example/n, tag=R\n[Proxy]\nA = trojan, h, 443, password=p', []],
		['a client list remote with an unknown option', '[server_remote]\nhttps://p.example/n, colour=red\n[Proxy]\nA = trojan, h, 443, password=p',
			['colour']],
		['a client list remote enabled neither true nor false', '[server_remote]\nhttps://p.example/n, enabled=maybe\n[Proxy]\nA = trojan, h, 443, password=p',
			['enabled']],
		['a client list remote interval that cannot be used', '[server_remote]\nhttps://p.example/n, update-interval=soon\n[Proxy]\nA = trojan, h, 443, password=p',
			['update-interval']],
		['a client list group regex that cannot be read',
			'[server_remote]\nhttps://p.example/n, tag=R\n[policy]\nstatic=G, resource-tag-regex=(a, direct\n[Proxy]\nA = trojan, h, 443, password=p',
			['resource-tag-regex', 'a']],
		['a client list group alive-checking neither true nor false',
			'[policy]\nstatic=G, direct, alive-checking=maybe\n[Proxy]\nA = trojan, h, 443, password=p', ['alive-checking', 'maybe']],
	])('%s', async (_, text, ownWords) => {
		const refusal = await refusalOf(text)
		const own = new Set(ownWords.flatMap(words))
		const englishText = english.translate(refusal)
		const germanText = german.translate(refusal)
		expect(englishText.startsWith('Cannot carry over this part of the subscription: '), englishText).toBe(true)
		const germanWords = new Set(words(germanText))
		const left = [...new Set(words(englishText))].filter(word => !own.has(word) && !SHARED.has(word) && germanWords.has(word))
		expect(left, germanText).toEqual([])
	})
})
