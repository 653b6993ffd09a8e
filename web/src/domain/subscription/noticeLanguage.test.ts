import { describe, expect, it } from 'vitest'

import de from '@/i18n/lang/de.json'
import en from '@/i18n/lang/en.json'
import { createTranslator } from '../i18n/message'
import { importSubscriptionText } from './importText'
import type { NodeFault } from './nodeFaults'
import { type SkipReport, skipNotices } from './skipped'

// A user who reads German reads the whole notice in German: the words
// around the document's own (its protocols, options, node and group names)
// are the table's, never English built in code. The check: every word of
// the English notice that is not the document's own must be missing from
// the German one, but for the few names both languages write alike.

const english = createTranslator(en, 'en')
const german = createTranslator(de, 'de')

// Names both languages write as they are.
const SHARED = new Set(['REALITY', 'UUID', 'SHA', 'WireGuard', 'General', 'Clash'])

const words = (text: string) => text.match(/[A-Za-z][A-Za-z'-]*[A-Za-z]/g) ?? []

function englishLeftIn(key: string, ownWords: readonly string[], notices: ReturnType<typeof skipNotices>): string[] {
	const notice = notices.find(found => found.key === key)
	expect(notice, `${key} among ${notices.map(found => found.key).join(', ')}`).toBeDefined()
	const own = new Set(ownWords.flatMap(words))
	const germanWords = new Set(words(german.translate(notice!)))
	return [...new Set(words(english.translate(notice!)))].filter(word => !own.has(word) && !SHARED.has(word) && germanWords.has(word))
}

// The converter as the native one answers: the links' outbounds, the
// Clash proxies' of the types it runs, but for those with a certificate
// fingerprint or no port it can use.
const RUNS: Record<string, string> = { ss: 'shadowsocks', trojan: 'trojan', vless: 'vless', vmess: 'vmess' }

async function convertNodes(text: string): Promise<string> {
	const given = text.startsWith('{')
		? (JSON.parse(text) as { proxies: Array<{ name: string, type: string, port?: number, fingerprint?: string }> }).proxies
			.filter(proxy => proxy.fingerprint === undefined && proxy.port !== 0)
		: text.trim().split('\n').map(line => ({ name: decodeURIComponent(line.split('#')[1] ?? line), type: line.split('://')[0] }))
	const outbounds = given.filter(proxy => proxy.type in RUNS)
		.map((proxy, i) => ({ type: RUNS[proxy.type], tag: proxy.name, server: '127.0.0.1', server_port: 2000 + i, uuid: 'u' }))
	if (outbounds.length === 0) {
		throw new Error('native.subscriptionNoNodes')
	}
	return JSON.stringify({ outbounds })
}

// The native check's answer, in the words it gives: the node "Bad UUID"
// and "Bad flow" are refused.
async function checkNodes(config: string): Promise<NodeFault[]> {
	const reasons: Record<string, string> = {
		'Bad UUID': 'uuid: not a UUID', 'Bad flow': 'flow: unknown value "xtls-rprx-vision-udp443"', 'Bad wait': 'idle_timeout: bad duration "soon"',
	}
	return (JSON.parse(config) as { outbounds: Array<{ tag: string, type: string }> }).outbounds
		.filter(outbound => outbound.tag in reasons).map(({ tag, type }) => ({ tag, type, reason: reasons[tag] }))
}

// `served`: the providers' texts by address; any other is not reached.
async function noticesOf(text: string, served: Record<string, string> = {}): Promise<ReturnType<typeof skipNotices>> {
	let report: SkipReport | undefined
	await importSubscriptionText(text, {
		convertNodes, checkNodes, onSkipped: given => { report = given },
		loadProvider: async request => {
			if (request.url in served) {
				return served[request.url]
			}
			throw new Error('no provider')
		},
	})
	return skipNotices(report!)
}

const clash = (proxies: string[], groups: string[] = [], rules: string[] = ['MATCH,Proxy']) => [
	'proxies:', ...proxies.map(proxy => `  - ${proxy}`),
	'proxy-groups:', '  - {name: Proxy, type: select, proxies: [OK]}', ...groups.map(group => `  - ${group}`),
	'rules:', ...rules.map(rule => `  - ${rule}`),
].join('\n')
const OK = '{name: OK, type: ss, server: ok.example, port: 8388, cipher: aes-128-gcm, password: p}'

describe('the notices of an import, read in German', () => {
	it.each([
		['subscriptions.skippedLines', 'a client list\'s lines left out by line and cause',
			'[General]\nskip-proxy = localhost\n[Proxy]\nA = snell, h.example, 1, psk=k\nP = trojan, h.example, 70000, password=p\n'
			+ 'OK = trojan, ok.example, 443, password=p\n[MITM]\nhostname = x.example\n[Script]\nx = y\nz = w',
			['snell', 'port']],
		['subscriptions.clientSettings', 'a client list\'s own settings by section and count',
			'[General]\nskip-proxy = localhost\n[Proxy]\nOK = trojan, ok.example, 443, password=p\n[MITM]\nhostname = x.example\n[Script]\nx = y\nz = w',
			['General', 'MITM', 'Script', 'Quenmoor']],
		['subscriptions.droppedOptions', 'the options a client list\'s lines were kept without',
			'[Proxy]\nOK = trojan, ok.example, 443, password=p, ecn=true\n[Proxy Group]\nG = select, OK\n[Rule]\nFINAL,G,dns-failed',
			['ecn', 'dns-failed']],
		['subscriptions.renamedNodes', 'a client list\'s node renamed, by its line',
			'[Proxy]\nOK = trojan, ok.example, 443, password=p\nOK = trojan, ok2.example, 443, password=p', ['OK']],
		['subscriptions.skippedGroups', 'the groups left out and why',
			clash([OK], ['{name: relay, type: relay, proxies: [OK]}', '{name: en1, type: select, interface-name: en1, proxies: [OK]}',
				'{name: Only relay, type: select, proxies: [relay]}']),
			['relay', 'en1', 'interface-name', 'Only', 'relay']],
		['subscriptions.skippedNodes', 'a Clash proxy left out for a placeholder',
			clash([OK, '{name: Pinned, type: vmess, server: v.example, port: 443, uuid: u, fingerprint: xxxx}']), ['vmess', 'fingerprint']],
		['subscriptions.skippedNodes', 'nodes the native check refuses, named with its reasons',
			'vless://u@a.example:443#Bad%20UUID\nvless://u@b.example:443#Bad%20flow\nss://c.example:8388#Bad%20wait\nss://d.example:8388#OK',
			['vless', 'uuid', 'flow', 'xtls-rprx-vision-udp443', 'shadowsocks', 'idle_timeout', 'soon']],
		['subscriptions.skippedNodes', 'an AmneziaWG node whose options change the handshake',
			clash([OK, '{name: AWG, type: wireguard, server: w.example, port: 51820, amnezia-wg-option: {jc: 4, s1: 15, h1: 1}}']),
			['wireguard', 'AmneziaWG', 's1', 's2', 'h1', 'h4']],
		['subscriptions.cleanedNames', 'node names cleaned of control characters',
			clash([OK, '{name: "HK\\r", type: ss, server: hk.example, port: 8388, cipher: aes-128-gcm, password: p}']), ['HK']],
		['subscriptions.malformedNodes', 'a malformed entry',
			clash([OK, '{name: Zero, type: trojan, server: z.example, port: 0, password: p}']), ['trojan']],
		['subscriptions.unmatchedGroups', 'a group that matched no node',
			clash([OK], ['{name: Empty, type: select, include-all-proxies: true, filter: nothing}']), ['Empty']],
		['subscriptions.laterYamlDocuments', 'the YAML documents after the first',
			`${clash([OK])}\n---\nproxies: []\n`, []],
		['subscriptions.skippedProviders', 'a template\'s provider whose address is a placeholder',
			`${clash([OK], ['{name: Air, type: select, use: [Airport1]}'])}\nproxy-providers:\n  Airport1: {type: http, url: 机场订阅链接}`, ['Airport1', 'http', 'https']],
		['subscriptions.skippedProviders', 'a provider to go through a node that the direct download did not reach',
			`${clash([OK], ['{name: Air, type: select, proxies: [OK], use: [Airport1]}'])}\nproxy-providers:\n  Airport1: {type: http, url: "https://p.example/n", proxy: OK}`,
			['Airport1', 'OK', 'http', 'https']],
		['subscriptions.fetchedDirectly', 'a provider to go through a node, fetched directly',
			`${clash([OK], ['{name: Air, type: select, use: [Airport1]}'])}\nproxy-providers:\n  Airport1: {type: http, url: "https://p.example/n", proxy: OK}`,
			['Airport1', 'OK']],
		['subscriptions.skippedGroups', 'a group whose name filter is not understood',
			clash([OK], ['{name: Spaced, type: select, include-all-proxies: true, filter: "(?x) O K"}']), ['Spaced', 'x', 'O', 'K']],
		['subscriptions.skippedRuleProviderLines', 'a rule provider\'s lines of a kind the core cannot carry',
			clash([OK], [], ['RULE-SET,Ads,REJECT', 'MATCH,Proxy']).replace('rules:', 'rule-providers:\n  Ads: {type: http, behavior: classical, format: text, url: "https://r.example/ads"}\nrules:'),
			['Ads', 'URL-REGEX', 'Clash']],
		['subscriptions.skippedLines', 'a client list naming its own policy as a node',
			'[Proxy]\nDirect = direct\nOK = trojan, ok.example, 443, password=p', ['direct', 'Direct']],
	])('%s: %s', async (key, _, text, ownWords) => {
		const served = { 'https://p.example/n': 'ss://x#Far', 'https://r.example/ads': 'DOMAIN,ads.example\nURL-REGEX,^https?://ad\\.' }
		const directly = key === 'subscriptions.fetchedDirectly'
		expect(englishLeftIn(key, ownWords, await noticesOf(text, directly || key.includes('RuleProvider') ? served : {}))).toEqual([])
	})
})
