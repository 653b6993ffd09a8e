import { keyWithValues, literal, serializeMessage } from '../i18n/message'
import { type SkipReport, skipNotices } from './skipped'

// What a subscription's card keeps of its last import or update: each node
// left out by name, type and cause, then what else was left out or dropped
// (lines, options, renamed names) as the notice said it. Stored with the
// record, so that a reload and every page show it after the notice is gone.

// A list of thousands of broken links would fill the stored list: the
// card names the first ones and counts the rest.
const MAX_NAMED = 100

// Serialized messages; undefined when nothing was left out.
export function leftOutOf(report: SkipReport | undefined): string[] | undefined {
	if (!report) {
		return undefined
	}
	const named = report.nodes.slice(0, MAX_NAMED).map(node => {
		const values = { name: literal(node.name ?? node.type), type: literal(node.type) }
		const why = node.reason ?? node.cause
		return serializeMessage(why
			? keyWithValues('subscriptions.leftOutNode', { ...values, reason: why })
			: keyWithValues('subscriptions.leftOutNodeBare', values))
	})
	if (report.nodes.length > MAX_NAMED) {
		named.push(serializeMessage(keyWithValues('subscriptions.leftOutMore', { count: report.nodes.length - MAX_NAMED })))
	}
	const others = skipNotices(report)
		.filter(notice => notice.key !== 'subscriptions.skippedNodes' && notice.key !== 'subscriptions.malformedNodes')
		.map(serializeMessage)
	const all = [...named, ...others]
	return all.length > 0 ? all : undefined
}
