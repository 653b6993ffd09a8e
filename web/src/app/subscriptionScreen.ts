import { parseDeepLink } from '@/domain/deeplink'
import { serializeMessage } from '@/domain/i18n/message'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import { typedAddressProblem } from '@/domain/subscription/typedAddress'
import { useI18nStore } from '@/stores/i18n'
import { useSubscriptionsStore } from '@/stores/subscriptions'

// The add dialog's form looked at before anything is fetched or asked: an
// import link read for its address, what is missing or mistyped named, and
// the same subscription already in the list found.

// What the add dialog holds when it is sent.
export interface NewProfileForm {
	name: string
	url: string
	file: File | null
	autoUpdateHours: number
}

// The form as it is imported (the name and address trimmed, an import
// link's address and name taken over), or the message (a key or a
// serialized message) that stops it.
export type Screened = { form: NewProfileForm } | { error: string }

export function screenForm(form: NewProfileForm): Screened {
	let name = form.name.trim()
	let url = form.url.trim()
	const file = form.file
	if (!file && /^clash(meta)?:/i.test(url)) {
		const link = parseDeepLink(url)
		if (link?.kind !== 'importUrl') {
			return { error: 'deepLink.rejected' }
		}
		url = link.url
		name ||= link.name || useI18nStore().t('deepLink.importedName')
	}
	if (!name || (!url && !file)) {
		return { error: 'subscriptions.formIncomplete' }
	}
	const typedProblem = file ? undefined : typedAddressProblem(url)
	if (typedProblem !== undefined) {
		return { error: serializeMessage(typedProblem) }
	}
	return { form: { name, url, file, autoUpdateHours: form.autoUpdateHours } }
}

// The record of the list the form would import a second copy of: the same
// name and address (a file is never the same).
export function twinOf(form: NewProfileForm): SubscriptionRecord | undefined {
	return form.file ? undefined : useSubscriptionsStore().externalProfiles.find(item => item.name === form.name && item.url === form.url)
}
