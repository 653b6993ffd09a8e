import type { SubscriptionRecord } from '@/domain/subscription/record'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { convertedRecord, convertKeeping, withEditedNodes, withEditedRules, withSource } from './subscriptionConvert'
import { fetchSource } from './subscriptionFetch'
import { activateExternal, listWith, storeList } from './subscriptionStore'

// The edits of a stored subscription: its source text, its name, address
// and automatic update, its node list and its rules. Each is converted as
// an import is, stored, and in use at once when the record is the active
// one. An edit rejects with a message key; nothing changes then.

async function withEditable(id: string, edit: (record: SubscriptionRecord) => Promise<SubscriptionRecord>): Promise<void> {
	const connection = useConnectionStateStore()
	if (connection.busy) {
		throw new Error('native.connectionBusy')
	}
	const subscriptions = useSubscriptionsStore()
	const record = subscriptions.externalProfiles.find(item => item.id === id)
	if (!record) {
		throw new Error('error.subscriptionGone')
	}
	await connection.withBusy(async () => {
		try {
			const updated = await edit(record)
			await storeList(listWith(updated))
			if (updated.id === subscriptions.activeExternalId && subscriptions.profileKind === 'external') {
				await activateExternal(updated, true)
			}
			subscriptions.tellSkipped()
		} finally {
			subscriptions.dropSkipped()
		}
	})
}

// A new source text: converted like an import, kept as the source, and
// followed by automatic updates again.
export function saveExternalEdit(id: string, text: string): Promise<void> {
	return withEditable(id, async record => withSource(record, { raw: text, usage: record.usage }, await convertKeeping(text)))
}

// Name, address and automatic update; a changed address is downloaded again.
export function saveExternalInfo(id: string, name: string, url: string, hours: number): Promise<void> {
	const trimmedName = name.trim()
	const trimmedUrl = url.trim()
	if (trimmedName === '') {
		return Promise.reject(new Error('subscriptions.formIncomplete'))
	}
	return withEditable(id, async record => {
		const updated: SubscriptionRecord = {
			...record,
			name: trimmedName,
			url: trimmedUrl,
			autoUpdateHours: trimmedUrl && Number.isFinite(hours) && hours > 0 ? hours : 0,
		}
		return trimmedUrl !== '' && trimmedUrl !== record.url ? convertedRecord(updated, await fetchSource(trimmedUrl)) : updated
	})
}

// Keeps the listed nodes, adds those of a pasted text, and stops the
// automatic updates of the record: they would bring the deleted nodes back.
export function saveExternalNodes(id: string, kept: readonly string[], pasted: string): Promise<void> {
	return withEditable(id, record => withEditedNodes(record, kept, pasted))
}

// The profile's own route rules replaced by an edited list. Automatic
// updates stop: they would bring the old rules back.
export function saveExternalRules(id: string, rulesText: string, userRules: unknown[] = []): Promise<void> {
	let rules: unknown
	try {
		rules = JSON.parse(rulesText)
	} catch {
		return Promise.reject(new Error('error.rulesNotJson'))
	}
	if (!Array.isArray(rules)) {
		return Promise.reject(new Error('error.rulesNotArray'))
	}
	const list: unknown[] = rules
	return withEditable(id, record => withEditedRules(record, list, userRules))
}
