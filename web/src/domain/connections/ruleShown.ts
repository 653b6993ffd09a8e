import { neutraliseShownText } from '../shownText'

// The rule a connection matched, as the core reports it, in the words the
// rules editor uses: its kind ("domain" is "Domain") and the values it
// matched ('["localhost"]' is "localhost"). The core gives the kind and
// its values apart (`rule`, `rulePayload`), or, as sing-box's controller
// does, in one text: "domain_suffix=[a.example b.example] => route(Proxy)".

export interface RuleShown {
	// A message key of the kind, or '' when the kind is one this page does
	// not know (`kindText` is then the core's own word).
	kindKey: string
	kindText: string
	values: string
	// The application's policy, for a rule an application policy made.
	policyKey: string
}

const KIND_KEYS: Readonly<Record<string, string>> = {
	domain: 'rules.typeDomain',
	domain_suffix: 'rules.typeDomainSuffix',
	domain_keyword: 'rules.typeDomainKeyword',
	domain_regex: 'rules.typeDomainRegex',
	ip_cidr: 'rules.typeIpCidr',
	source_ip_cidr: 'connections.matchSourceIpRange',
	ip_is_private: 'connections.matchPrivateAddress',
	source_ip_is_private: 'connections.matchPrivateSource',
	process_name: 'rules.typeProcess',
	process_path: 'connections.matchProcessPath',
	process_path_regex: 'connections.matchProcessPathPattern',
	port: 'rules.typePort',
	port_range: 'connections.matchPortRange',
	source_port: 'connections.matchSourcePort',
	network: 'connections.detailNetwork',
	protocol: 'connections.matchProtocol',
	inbound: 'connections.detailInbound',
	rule_set: 'connections.matchRuleSet',
	app_policy: 'rules.application',
	final: 'rules.fallback',
}

const POLICY_KEYS: Readonly<Record<string, string>> = {
	proxy: 'connections.proxyLabel', direct: 'connections.directLabel', block: 'connections.blockLabel',
}

// A JSON list of texts, or the core's "[a b]", as "a, b"; any other text as
// it is.
function valuesText(payload: string): string {
	const text = payload.trim()
	if (text.startsWith('[') && text.endsWith(']')) {
		try {
			const list: unknown = JSON.parse(text)
			if (Array.isArray(list)) {
				return list.map(item => typeof item === 'string' ? item : JSON.stringify(item)).join(', ')
			}
		} catch {
			return text.slice(1, -1).trim().split(/\s+/).filter(Boolean).join(', ')
		}
	}
	return text
}

export function ruleShown(rule: string | undefined, payload: string | undefined): RuleShown {
	let kind = (rule ?? '').trim()
	let values = payload ?? ''
	// The one-text form: the first matcher's name and values, without the action.
	const action = kind.indexOf(' => ')
	if (action >= 0) {
		kind = kind.slice(0, action).trim()
	}
	const equals = kind.indexOf('=')
	if (equals > 0 && values === '') {
		values = kind.slice(equals + 1)
		kind = kind.slice(0, equals)
	}
	values = neutraliseShownText(valuesText(values))
	let policyKey = ''
	if (kind === 'app_policy') {
		// "<application>=<policy>"
		const at = values.lastIndexOf('=')
		policyKey = at > 0 ? POLICY_KEYS[values.slice(at + 1)] ?? '' : ''
		if (policyKey !== '') {
			values = values.slice(0, at)
		}
	}
	const key = KIND_KEYS[kind.toLowerCase()] ?? ''
	return { kindKey: key, kindText: key === '' ? neutraliseShownText(kind) : '', values, policyKey }
}
