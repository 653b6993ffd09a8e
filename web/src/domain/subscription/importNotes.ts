import { type KeyWithValues, keyWithValues, literal } from '../i18n/message'

// What an import changed or left out of a document that still imports:
// nodes renamed because their name was taken, groups the core has no
// counterpart for, DNS rules that could not be kept. Each is told in its
// own notice, beside those of the nodes and lines left out.

export interface RenamedNode {
	line: number
	name: string
	renamed: string
}

export interface LeftOutGroup {
	name: string
	// "type relay", "interface-name", "no member left"
	reason: string
}

export interface ImportNotes {
	renamed: RenamedNode[]
	groups: LeftOutGroup[]
	// each as the document wrote it, in JSON
	dnsRules: string[]
	// The nodes that run without the post-quantum check of REALITY their
	// links asked for (`pqv`), which the core does not have.
	pqv?: string[]
	// The documents of a YAML text after the first, which is the one read.
	laterYamlDocuments?: number
}

// The notes of `holder`, made on first use: a report without any keeps
// the shape it had.
export function notesOf(holder: { notes?: ImportNotes }): ImportNotes {
	holder.notes ??= { renamed: [], groups: [], dnsRules: [] }
	return holder.notes
}

export function renamedText(renamed: readonly RenamedNode[]): string {
	return renamed.map(({ line, name, renamed: to }) => `line ${line}: ${name} → ${to}`).join('; ')
}

export function leftOutGroupsText(groups: readonly LeftOutGroup[]): string {
	return groups.map(({ name, reason }) => `${name} (${reason})`).join('; ')
}

export function noteNotices(notes: ImportNotes | undefined): KeyWithValues[] {
	if (notes === undefined) {
		return []
	}
	const notices: Array<[key: string, count: number, value: string, text: () => string]> = [
		['subscriptions.renamedNodes', notes.renamed.length, 'names', () => renamedText(notes.renamed)],
		['subscriptions.skippedGroups', notes.groups.length, 'groups', () => leftOutGroupsText(notes.groups)],
		['subscriptions.skippedDnsRules', notes.dnsRules.length, 'rules', () => notes.dnsRules.join('; ')],
	]
	const pqv = notes.pqv ?? []
	notices.push(['subscriptions.droppedPqv', pqv.length, 'names', () => pqv.join(', ')])
	const documents = notes.laterYamlDocuments ?? 0
	return [
		...notices.filter(([, count]) => count > 0)
			.map(([key, count, value, text]) => keyWithValues(key, { count, [value]: literal(text()) })),
		...(documents > 0 ? [keyWithValues('subscriptions.laterYamlDocuments', { count: documents })] : []),
	]
}
