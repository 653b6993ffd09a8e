import { type KeyWithValues, keyWithValues, literal } from '../i18n/message'
import { isObject } from '../isObject'
import { endpointsOf, isNodeEndpoint, nodeOutbounds, type ProfileConfig } from './normalize'
import type { SkippedNode } from './skipped'

// Nodes whose options the core does not run (a cipher or a flow it does not
// know, a member it needs missing) are left out of a profile like nodes the
// converter could not convert, so that one such node does not cost the
// whole subscription. Which options the core runs is the native side's
// table (the same one the core's own check is modelled on); it answers the
// outbounds and endpoints it would refuse, all of them in one pass.

// One outbound or endpoint the core would refuse, by tag, with the member
// at fault and why ("method: unknown value \"ss\"").
export interface NodeFault {
	tag: string
	type: string
	reason: string
}

export type CheckNodes = (config: string) => Promise<NodeFault[]>

// The check's reasons are "<member>: <why>" in the English of the core it
// mirrors; each "why" it gives is told in the user's language, the member
// and any value quoted as the profile writes them. A reason of another
// shape is shown as a quote of the check.
const FAULT_PHRASES: Readonly<Record<string, string>> = {
	'expected a string': 'subscriptions.faultExpectedText',
	'expected a boolean': 'subscriptions.faultExpectedBoolean',
	'expected a port number (0-65535)': 'subscriptions.faultExpectedPort',
	'expected a whole number': 'subscriptions.faultExpectedWholeNumber',
	'expected a string or an array of strings': 'subscriptions.faultExpectedTexts',
	'expected a duration text': 'subscriptions.faultExpectedDuration',
	'expected an object of header values': 'subscriptions.faultExpectedHeaders',
	'expected an object': 'subscriptions.faultExpectedObject',
	'expected a number or a text': 'subscriptions.faultExpectedNumberOrText',
	'expected an array of peers': 'subscriptions.faultExpectedPeers',
	'expected an object of texts': 'subscriptions.faultExpectedObjectOfTexts',
	'expected bytes (numbers 0-255) or their base64': 'subscriptions.faultExpectedBytes',
	'unknown field': 'subscriptions.faultUnknownField',
	'missing': 'subscriptions.faultMissing',
	'not a REALITY public key (32 bytes in base64url)': 'subscriptions.faultNotRealityKey',
	'not a REALITY short id (up to 16 hexadecimal digits)': 'subscriptions.faultNotRealityShortId',
	'not a UUID': 'subscriptions.faultNotUuid',
	'not a host name or address': 'subscriptions.faultNotHost',
	'REALITY needs uTLS enabled': 'subscriptions.faultRealityNeedsUtls',
}

// eslint-disable-next-line no-control-regex
const UNREADABLE = /[\uFFFD\u0000-\u001F\u007F-\u009F]/
const UNKNOWN_VALUE = /^unknown value "(.*)"$/s
const BAD_DURATION = /^bad duration "(.*)"$/s
const NEEDS_TLS = /^(\S+) needs TLS enabled$/
const UNKNOWN_TYPE = /^unknown (?:outbound|endpoint) type "(.*)"$/s

export function faultReason(reason: string): KeyWithValues {
	const at = reason.indexOf(': ')
	const quoted = keyWithValues('subscriptions.faultQuoted', { reason: literal(reason) })
	if (at <= 0) {
		return quoted
	}
	const option = literal(reason.slice(0, at))
	const why = reason.slice(at + 2)
	const known = Object.hasOwn(FAULT_PHRASES, why) ? FAULT_PHRASES[why] : undefined
	if (known !== undefined) {
		return keyWithValues(known, { option })
	}
	const value = UNKNOWN_VALUE.exec(why)
	if (value) {
		// Bytes that decode to no text are never shown.
		if (UNREADABLE.test(value[1])) {
			return keyWithValues('subscriptions.faultUnreadableValue', { option })
		}
		return keyWithValues('subscriptions.faultUnknownValue', { option, value: literal(value[1]) })
	}
	const duration = BAD_DURATION.exec(why)
	if (duration) {
		return keyWithValues('subscriptions.faultBadDuration', { option, value: literal(duration[1]) })
	}
	const tls = NEEDS_TLS.exec(why)
	if (tls) {
		return keyWithValues('subscriptions.faultNeedsTls', { option, type: literal(tls[1]) })
	}
	const type = UNKNOWN_TYPE.exec(why)
	return type ? keyWithValues('subscriptions.faultUnknownType', { option, type: literal(type[1]) }) : quoted
}

// Reads the native side's answer; anything else counts as no fault (the
// core's own check still runs on the whole document).
export function readNodeFaults(answer: unknown): NodeFault[] {
	if (!Array.isArray(answer)) {
		return []
	}
	return answer.filter(isObject).filter(fault =>
		typeof fault.tag === 'string' && typeof fault.type === 'string' && typeof fault.reason === 'string')
		.map(fault => ({ tag: fault.tag as string, type: fault.type as string, reason: fault.reason as string }))
}

const members = (holder: Record<string, unknown>): unknown[] | undefined =>
	Array.isArray(holder.outbounds) ? holder.outbounds : undefined

export interface LeftOutNodes {
	nodes: SkippedNode[]
	// The groups left without a member by that, in the profile's order.
	groups: string[]
}

// Leaves the faulty nodes of `config` out: from the outbounds and endpoints,
// from every group's members and `default`; a group left without members
// by that is left out in turn, until none is, and the route rules, the
// route's final outbound and the DNS servers that named one go direct, as
// the Clash core runs a group without a node. Outbounds that are not nodes
// stay whatever their fault: the core's check names it. Answers the nodes
// left out, for the import's skip report, and the groups.
export function leaveOutFaultyNodes(config: ProfileConfig, faults: readonly NodeFault[]): LeftOutNodes {
	const byTag = new Map(faults.map(fault => [fault.tag, fault]))
	const candidates = [
		...nodeOutbounds(config.outbounds),
		...endpointsOf(config).filter(isNodeEndpoint),
	]
	const nodes = candidates.filter(node => byTag.has(node.tag as string))
	const reasons = new Map(nodes.map(node => [node.tag as string, faultReason(byTag.get(node.tag as string)!.reason)]))
	const tags = new Set([...config.outbounds, ...endpointsOf(config)].map(holder => holder.tag))
	const gone = new Set(nodes.map(node => node.tag as string))
	for (let changed = true; changed;) {
		changed = false
		// A node dialled through one that is left out (or that the document
		// does not have) would dial directly instead: it goes too, named with
		// its dialer.
		for (const node of candidates) {
			const detour = node.detour
			if (gone.has(node.tag as string) || typeof detour !== 'string' || detour === 'direct'
				|| (tags.has(detour) && !gone.has(detour))) {
				continue
			}
			gone.add(node.tag as string)
			nodes.push(node)
			reasons.set(node.tag as string, keyWithValues('subscriptions.faultDialerLeftOut', { dialer: literal(detour) }))
			changed = true
		}
		for (const outbound of config.outbounds) {
			const list = members(outbound)
			if (list === undefined || gone.has(outbound.tag as string) || list.length === 0) {
				continue
			}
			if (list.every(member => gone.has(member as string))) {
				gone.add(outbound.tag as string)
				changed = true
			}
		}
	}
	const groups = config.outbounds.filter(outbound => members(outbound) !== undefined && gone.has(outbound.tag as string))
		.map(outbound => outbound.tag as string)
	sendGoneDirect(config, gone)
	const kept = (holder: unknown) => !(isObject(holder) && gone.has(holder.tag as string))
	config.outbounds = config.outbounds.filter(kept)
	if (Array.isArray(config.endpoints)) {
		config.endpoints = config.endpoints.filter(kept)
	}
	for (const outbound of config.outbounds) {
		const list = members(outbound)
		if (list !== undefined) {
			outbound.outbounds = list.filter(member => !gone.has(member as string))
		}
		if (typeof outbound.default === 'string' && gone.has(outbound.default)) {
			delete outbound.default
		}
	}
	return {
		nodes: nodes.map(node => ({
			type: byTag.get(node.tag as string)?.type ?? (node.type as string), name: node.tag as string, reason: reasons.get(node.tag as string)!,
		})),
		groups,
	}
}

// What routed to an outbound left out goes direct: the route's rules (also
// a logical rule's) and final outbound, and a DNS server's detour.
function sendGoneDirect(config: ProfileConfig, gone: ReadonlySet<string>): void {
	const route = isObject(config.route) ? config.route : undefined
	if (route && Array.isArray(route.rules)) {
		for (const rule of route.rules) {
			if (isObject(rule) && typeof rule.outbound === 'string' && gone.has(rule.outbound)) {
				rule.outbound = 'direct'
			}
		}
	}
	if (route && typeof route.final === 'string' && gone.has(route.final)) {
		route.final = 'direct'
	}
	const dns = isObject(config.dns) ? config.dns : undefined
	for (const server of dns && Array.isArray(dns.servers) ? dns.servers : []) {
		if (isObject(server) && typeof server.detour === 'string' && gone.has(server.detour)) {
			delete server.detour
		}
	}
}
