import { unsupportedPart } from './errors'
import { MAX_SUB_RULE_NESTING, MAX_SUB_RULES } from './limits'
import { isObject } from '../isObject'

// SUB-RULE lines: each sub-rule list is inlined with its condition joined
// to every rule through AND.

export function expandSubRules(rules: unknown, subRules: unknown = {}): string[] {
	if (!Array.isArray(rules)) {
		throw unsupportedPart('subscriptions.refusalNotList', { option: 'rules' })
	}
	if (!isObject(subRules)) {
		throw unsupportedPart('subscriptions.refusalNotMapping', { option: 'sub-rules' })
	}
	const lists: Record<string, unknown> = subRules
	const out: string[] = []

	function emit(rule: string): void {
		out.push(rule)
		if (out.length > MAX_SUB_RULES) {
			throw unsupportedPart('subscriptions.refusalTooManySubRules')
		}
	}

	function walk(list: unknown[], conditions: string[], stack: string[]): void {
		for (const raw of list) {
			if (typeof raw !== 'string') {
				throw unsupportedPart('subscriptions.refusalInvalidSubRule')
			}
			const rule = raw.trim()
			if (rule.startsWith('SUB-RULE,')) {
				const comma = rule.lastIndexOf(',')
				const condition = rule.slice('SUB-RULE,'.length, comma).trim()
				const name = rule.slice(comma + 1).trim()
				if (comma <= 'SUB-RULE'.length || !condition.startsWith('(') || !condition.endsWith(')')
					|| stack.includes(name) || stack.length >= MAX_SUB_RULE_NESTING) {
					throw unsupportedPart('subscriptions.refusalSubRuleCycle')
				}
				const target = lists[name]
				if (!Array.isArray(target)) {
					throw unsupportedPart('subscriptions.refusalMissingSubRule', { name })
				}
				walk(target, [...conditions, condition.slice(1, -1)], [...stack, name])
				continue
			}
			if (conditions.length === 0) {
				emit(rule)
				continue
			}
			const fields = rule.split(',')
			const flags: string[] = []
			while (fields.length > 1 && (fields[fields.length - 1] === 'src' || fields[fields.length - 1] === 'no-resolve')) {
				flags.unshift(fields.pop()!)
			}
			if (fields.length < 2) {
				throw unsupportedPart('subscriptions.refusalSubRulePolicy')
			}
			const policy = fields.pop()!
			const withoutPolicy = [...fields, ...flags].join(',')
			const final = withoutPolicy === 'MATCH' || withoutPolicy === 'FINAL'
			const parts = final ? conditions : [...conditions, withoutPolicy]
			emit(`AND,(${parts.map(part => `(${part})`).join(',')}),${policy}`)
			if (final) {
				return
			}
		}
	}

	walk(rules, [], [])
	return out
}
