// Per-application routing: three rules in front of all route rules, one per
// policy, matching the applications' process paths.

export type AppPolicy = 'direct' | 'proxy' | 'block'
export type AppPolicyMap = Record<string, AppPolicy>

const SPECIAL = /[.*+?^${}()|[\]\\]/g

export function appPathPattern(key: string): string {
	const escaped = key.replace(SPECIAL, '\\$&')
	return key.toLowerCase().endsWith('.exe')
		? `(?i)(?:^|[\\\\/])${escaped}$`
		: `(?:^|/)${escaped}(?:\\.app/|$)`
}

export function appPolicyRules(policies: AppPolicyMap): Record<string, unknown>[] {
	return (['block', 'proxy', 'direct'] as const).map(policy => {
		const patterns = Object.entries(policies).filter(([, value]) => value === policy).map(([key]) => appPathPattern(key))
		const rule: Record<string, unknown> = {
			inbound: [`quenmoor-app-${policy}`],
			process_path_regex: [...patterns, '^$'],
		}
		if (policy === 'block') {
			rule.action = 'reject'
		} else {
			rule.outbound = policy === 'proxy' ? 'select' : 'direct'
		}
		return rule
	})
}
