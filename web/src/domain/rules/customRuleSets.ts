import { type Rule, mergeRuleSet, type RuleSetDefinition } from './ruleSets'
import { plainCopy } from '../plainCopy'

// The user's own rule sets: their record, validation, refresh schedule and
// how they enter the core configuration.

export interface CustomRuleSet {
	id: string
	name: string
	enabled: boolean
	source: string
	remote: boolean
	viaProxy: boolean
	size: number
	digest: string
	updatedAt: number
	intervalHours: number
	mode: 'route' | 'replace'
	target: string
	rules: Rule[]
}

export const MAX_CUSTOM_RULE_SETS = 32
export const MAX_CUSTOM_RULE_SETS_BYTES = 1_572_864
const HOUR_MS = 3_600_000

function isObject(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function validEntry(entry: unknown, ids: Set<string>): entry is CustomRuleSet {
	if (!isObject(entry)) {
		return false
	}
	const e = entry as Record<string, unknown>
	const ok = typeof e.id === 'string' && /^[A-Za-z0-9_-]{1,80}$/.test(e.id) && !ids.has(e.id)
		&& typeof e.name === 'string' && e.name.trim() !== '' && e.name.length <= 100
		&& typeof e.enabled === 'boolean' && typeof e.source === 'string' && typeof e.remote === 'boolean'
		&& typeof e.viaProxy === 'boolean' && typeof e.size === 'number' && e.size >= 0
		&& typeof e.digest === 'string' && /^[0-9a-f]{64}$/.test(e.digest)
		&& typeof e.updatedAt === 'number' && Number.isFinite(e.updatedAt)
		&& typeof e.intervalHours === 'number' && e.intervalHours >= 0 && e.intervalHours <= 720
		&& (e.mode === 'route' || e.mode === 'replace') && typeof e.target === 'string' && e.target !== ''
		&& Array.isArray(e.rules) && e.rules.every(isObject)
	if (ok) {
		ids.add(e.id as string)
	}
	return ok
}

export function validateCustomRuleSets(value: unknown): CustomRuleSet[] {
	if (!Array.isArray(value) || value.length > MAX_CUSTOM_RULE_SETS
		|| new TextEncoder().encode(JSON.stringify(value)).length > MAX_CUSTOM_RULE_SETS_BYTES) {
		throw new Error('customRules.tooLarge')
	}
	const ids = new Set<string>()
	if (!value.every(entry => validEntry(entry, ids))) {
		throw new Error('customRules.invalidFile')
	}
	const replaced = new Set<string>()
	for (const entry of value as CustomRuleSet[]) {
		if (entry.enabled && entry.mode === 'replace') {
			if (replaced.has(entry.target)) {
				throw new Error('customRules.duplicateOverride')
			}
			replaced.add(entry.target)
		}
	}
	return plainCopy(value as CustomRuleSet[])
}

export function isRefreshDue(entry: CustomRuleSet, now: number): boolean {
	return entry.enabled && entry.remote && entry.intervalHours > 0 && now >= entry.updatedAt + entry.intervalHours * HOUR_MS
}

export interface AppliedRuleSets {
	count: number
	tags: string[]
}

// `primary` is the primary selector's tag ("select" when none);
// `outboundTags` the outbounds of the configuration.
export function applyCustomRuleSets(route: Record<string, unknown>, entries: CustomRuleSet[], ruleMode: boolean,
	primary: string, outboundTags: Set<string>): AppliedRuleSets {
	const list: RuleSetDefinition[] = Array.isArray(route.rule_set) ? [...route.rule_set as RuleSetDefinition[]] : []
	const collected: Rule[] = []
	const tags: string[] = []
	for (const entry of entries.filter(item => item.enabled)) {
		const target = entry.target === 'select' ? primary : entry.target
		if (entry.mode === 'replace') {
			const index = list.findIndex(definition => definition.tag === entry.target)
			if (index >= 0) {
				list[index] = { type: 'inline', tag: entry.target, rules: entry.rules }
				tags.push(entry.target)
			}
			continue
		}
		if (!ruleMode || !(outboundTags.has(target) || target === 'reject')) {
			continue
		}
		const tag = mergeRuleSet(list, { type: 'inline', tag: `quenmoor-user-${entry.id}`, rules: entry.rules })
		tags.push(tag)
		collected.push(target === 'reject' ? { rule_set: [tag], action: 'reject' } : { rule_set: [tag], outbound: target })
	}
	route.rule_set = list
	route.rules = [...collected, ...(Array.isArray(route.rules) ? route.rules : [])]
	return { count: collected.length, tags }
}
