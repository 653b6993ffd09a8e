import type { AppPolicy, AppPolicyMap } from '../config/appPolicy'
import { isObject } from '../isObject'

// Acceptance rules of the client settings the front end reads: each answers
// the accepted value or throws (an invalid stored value is an error, never
// silently replaced), except the repairing readers, which fall back field
// by field.

export const LOCALES = ['zh-CN', 'en', 'ja', 'ko', 'de', 'fr', 'ru'] as const
export type Locale = typeof LOCALES[number]

export class SettingRejected extends Error {
	constructor() {
		super('error.preferencesNotSaved')
	}
}

export function acceptBoolean(value: unknown): boolean {
	if (typeof value !== 'boolean') {
		throw new SettingRejected()
	}
	return value
}

// Legacy local-storage text of a boolean setting: exactly "true" or "false".
export function parseLegacyBoolean(text: string): boolean | undefined {
	return text === 'true' ? true : text === 'false' ? false : undefined
}

export function acceptText(value: unknown): string {
	if (typeof value !== 'string') {
		throw new SettingRejected()
	}
	return value
}

export interface SessionRecord {
	refreshToken: string
}

export function acceptSession(value: unknown): SessionRecord {
	if (!isObject(value) || typeof value.refreshToken !== 'string' || value.refreshToken.length > 16384) {
		throw new SettingRejected()
	}
	return { refreshToken: value.refreshToken }
}

export interface NetworkSecurity {
	protectionMode: 'compat' | 'balanced' | 'strict'
	dnsLeakProtection: boolean
	ipv6Policy: 'follow' | 'proxyOnly' | 'block'
	maliciousDomainBlock: boolean
}

export function defaultNetworkSecurity(): NetworkSecurity {
	return { protectionMode: 'compat', dnsLeakProtection: true, ipv6Policy: 'follow', maliciousDomainBlock: false }
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
	return allowed.includes(value as T) ? value as T : fallback
}

// Each field is checked alone and falls back to its default; a value that
// is not an object is not accepted.
export function acceptNetworkSecurity(value: unknown): NetworkSecurity {
	if (!isObject(value)) {
		throw new SettingRejected()
	}
	const fallback = defaultNetworkSecurity()
	return {
		protectionMode: oneOf(value.protectionMode, ['compat', 'balanced', 'strict'], fallback.protectionMode),
		dnsLeakProtection: typeof value.dnsLeakProtection === 'boolean' ? value.dnsLeakProtection : fallback.dnsLeakProtection,
		ipv6Policy: oneOf(value.ipv6Policy, ['follow', 'proxyOnly', 'block'], fallback.ipv6Policy),
		maliciousDomainBlock: typeof value.maliciousDomainBlock === 'boolean' ? value.maliciousDomainBlock : fallback.maliciousDomainBlock,
	}
}

const POLICIES: readonly AppPolicy[] = ['proxy', 'direct', 'block']

// Keeps entries with a key of 1 to 256 characters and a policy value; a
// value that is not an object reads as an empty map.
export function acceptAppPolicies(value: unknown): AppPolicyMap {
	if (!isObject(value)) {
		return {}
	}
	const out: AppPolicyMap = {}
	for (const [key, policy] of Object.entries(value)) {
		if (key.length >= 1 && key.length <= 256 && POLICIES.includes(policy as AppPolicy)) {
			out[key] = policy as AppPolicy
		}
	}
	return out
}

// What a stored policy map holds that acceptAppPolicies leaves out: each
// such entry as a map of its own, or the whole value when it is no map.
export function unusableAppPolicies(value: unknown): unknown[] {
	if (!isObject(value)) {
		return [value]
	}
	const accepted = acceptAppPolicies(value)
	return Object.entries(value).filter(([key]) => !Object.hasOwn(accepted, key)).map(([key, policy]) => ({ [key]: policy }))
}

export interface WindowRecord {
	width: number
	height: number
	defaultWidth: number
}

export const DEFAULT_WINDOW: WindowRecord = { width: 980, height: 760, defaultWidth: 980 }
export const MIN_WINDOW = { width: 900, height: 640 }

// A record written for another default width is reset to 980 wide.
export function normalizeWindowRecord(value: unknown): WindowRecord {
	if (!isObject(value) || typeof value.width !== 'number' || !Number.isFinite(value.width)
		|| typeof value.height !== 'number' || !Number.isFinite(value.height)) {
		throw new SettingRejected()
	}
	const width = value.defaultWidth === DEFAULT_WINDOW.defaultWidth
		? Math.max(MIN_WINDOW.width, Math.round(value.width))
		: DEFAULT_WINDOW.width
	return { width, height: Math.max(MIN_WINDOW.height, Math.round(value.height)), defaultWidth: DEFAULT_WINDOW.defaultWidth }
}
