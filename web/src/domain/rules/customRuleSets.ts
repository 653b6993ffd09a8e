import { type Rule, mergeRuleSet, type RuleSetDefinition } from './ruleSets'
import { isLiteral, keyWithValues, literal, serializeMessage } from '../i18n/message'
import { parseNativeError } from '../nativeError'
import { plainCopy } from '../plainCopy'
import { isObject } from '../isObject'
import { sizeText } from '../subscription/errors'
import { MiB } from '../subscription/limits'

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
// A rule file of the most it may be (1.5 MiB of text, at most 100,000
// entries) is stored in about its own size, a long list as one rule of its
// names (`parseRuleFile`): each name takes its quotes and comma where the
// file had a line break, up to 2 bytes more an entry, so that the list
// takes a quarter MiB more than a file. The configuration (8 MiB) still
// takes them beside the largest profile (6 MiB) and the built-in routing.
export const MAX_CUSTOM_RULE_SETS_BYTES = 1_835_008
const HOUR_MS = 3_600_000
// The limit as the refusal names it: exactly (1.75 MiB), where a size
// rounded up to a tenth would read as 1.8 MiB.
const LIMIT_TEXT = `${Number((MAX_CUSTOM_RULE_SETS_BYTES / MiB).toFixed(2))} MiB`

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

// A list past one of its limits is refused naming the limit, and for its
// size what the list would take: the user sees which to shorten.
function checkListLimits(value: unknown): asserts value is unknown[] {
	if (!Array.isArray(value)) {
		throw new Error('customRules.invalidFile')
	}
	if (value.length > MAX_CUSTOM_RULE_SETS) {
		throw new Error(serializeMessage(keyWithValues('customRules.tooMany', { limit: MAX_CUSTOM_RULE_SETS })))
	}
	const size = new TextEncoder().encode(JSON.stringify(value)).length
	if (size > MAX_CUSTOM_RULE_SETS_BYTES) {
		throw new Error(serializeMessage(keyWithValues('customRules.setsTooLarge', {
			size: literal(sizeText(size)), limit: literal(LIMIT_TEXT),
		})))
	}
}

export function validateCustomRuleSets(value: unknown): CustomRuleSet[] {
	checkListLimits(value)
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

export interface RestoredRuleSets {
	entries: CustomRuleSet[]
	// The stored entries that cannot be used, as they were.
	unusable: unknown[]
}

// An entry as a hand edit or an older client may have left it: the parts
// it can do without take the values a new entry gets.
function withDefaults(entry: Record<string, unknown>): Record<string, unknown> {
	const source = entry.source
	return {
		enabled: true,
		remote: typeof source === 'string' && /^https?:\/\//i.test(source),
		viaProxy: false,
		size: 0,
		updatedAt: 0,
		intervalHours: 0,
		...entry,
	}
}

// The stored list as the page reads it at start: each entry that can be
// used keeps its place, missing parts filled in; the others are answered
// apart, for the caller to keep before it writes the list without them. A
// value that is not such a list at all is refused whole, never read as an
// empty one.
export function restoreCustomRuleSets(value: unknown): RestoredRuleSets {
	checkListLimits(value)
	const ids = new Set<string>()
	const entries: unknown[] = []
	const unusable: unknown[] = []
	for (const entry of value) {
		const filled = isObject(entry) ? withDefaults(entry) : entry
		if (validEntry(filled, ids)) {
			entries.push(filled)
		} else {
			unusable.push(entry)
		}
	}
	return { entries: validateCustomRuleSets(entries), unusable: plainCopy(unusable) }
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

const GROUP_TYPES = new Set(['selector', 'urltest', 'clash-url-test', 'clash-fallback', 'clash-load-balance'])
const RESERVED_TAGS = new Set(['direct', 'select', 'block', 'dns'])

export interface RuleSetTargets {
	route: string[]
	replace: string[]
}

// What a user rule set can point at in the configuration built without
// any user rule sets: the fixed targets and the profile's groups for
// "route", the profile's rule sets for "replace". A text that does not
// parse offers the fixed targets alone.
export function ruleSetTargets(baseConfig: string | undefined): RuleSetTargets {
	const fixed = ['direct', 'select', 'reject']
	let config: unknown
	try {
		config = baseConfig === undefined ? undefined : JSON.parse(baseConfig)
	} catch {
		config = undefined
	}
	if (!isObject(config)) {
		return { route: fixed, replace: [] }
	}
	const tagsOf = (list: unknown, keep: (item: Record<string, unknown>) => boolean) => Array.isArray(list)
		? list.flatMap(item => isObject(item) && typeof item.tag === 'string' && keep(item) ? [item.tag] : [])
		: []
	const groups = tagsOf(config.outbounds, item => !RESERVED_TAGS.has(item.tag as string) && GROUP_TYPES.has(String(item.type)))
	const route = isObject(config.route) ? config.route : {}
	return { route: [...fixed, ...groups.filter(tag => !fixed.includes(tag))], replace: tagsOf(route.rule_set, () => true) }
}

// The offered targets with the form's current one first when it is not
// among them, so that an entry whose group went away stays editable.
export function offeredTargets(targets: RuleSetTargets, mode: CustomRuleSet['mode'], current: string): string[] {
	const list = targets[mode]
	return current !== '' && !list.includes(current) ? [current, ...list] : list
}

export interface RuleFile {
	source: string
	size: number
	digest: string
	rules: Rule[]
}

export interface RuleSetForm {
	name: string
	url: string
	mode: CustomRuleSet['mode']
	target: string
	intervalHours: number
	viaProxy: boolean
}

// The entry the editor saves: the file's fields under the form's. The
// time stays when the content did not change.
export function composeEntry(form: RuleSetForm, file: RuleFile, edited: CustomRuleSet | undefined, newId: string,
	now: number): CustomRuleSet {
	const url = form.url.trim()
	return {
		id: edited?.id ?? newId,
		name: form.name.trim(),
		enabled: edited?.enabled ?? true,
		source: url !== '' ? url : file.source,
		remote: url !== '',
		viaProxy: form.viaProxy,
		size: file.size,
		digest: file.digest,
		updatedAt: edited !== undefined && edited.digest === file.digest ? edited.updatedAt : now,
		intervalHours: url !== '' ? form.intervalHours : 0,
		mode: form.mode,
		target: form.target,
		rules: file.rules,
	}
}

// The native side's refusal of a rule file past the limit of its form
// (its name, its size in bytes when known, the limit in bytes) in the
// words the page shows, sizes in the units of the other refusals; any other
// failure as it came.
export function ruleFileRefusal(failure: unknown): unknown {
	const { key, values } = parseNativeError(failure)
	if (key !== 'error.ruleFileTooLarge' || typeof values.limit !== 'number') {
		return failure
	}
	const name = isLiteral(values.name) ? values.name : literal('')
	const limit = literal(sizeText(values.limit))
	return new Error(serializeMessage(typeof values.size === 'number'
		? keyWithValues('error.ruleFileTooLarge', { name, size: literal(sizeText(values.size)), limit })
		: keyWithValues('error.ruleFileOverLimit', { name, limit })))
}
