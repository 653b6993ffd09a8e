import { AUTOMATIC_GROUP_TAG, type Config } from './selectors'

// The subscription's own select groups that one of its route rules sends
// traffic to and that hold `tag` as a member, in the order of the rules:
// where a pick that the catch-all does not reach can still be the member
// the rules use. The client's own "select" and automatic group are not
// the subscription's.
export function ruleSelectGroupsHolding(config: Config, tag: string): string[] {
	const route = config.route ?? {}
	const rules = Array.isArray(route.rules) ? route.rules : []
	const found: string[] = []
	for (const rule of rules) {
		const target = typeof rule === 'object' && rule !== null ? (rule as Record<string, unknown>).outbound : undefined
		if (typeof target !== 'string' || target === 'select' || target === AUTOMATIC_GROUP_TAG || found.includes(target)) {
			continue
		}
		const group = config.outbounds.find(outbound => outbound.tag === target)
		if (group?.type === 'selector' && Array.isArray(group.outbounds) && group.outbounds.includes(tag)) {
			found.push(target)
		}
	}
	return found
}
