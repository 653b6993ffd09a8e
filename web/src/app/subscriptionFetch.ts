import type { SubscriptionRecord } from '@/domain/subscription/record'
import { parseSubscriptionUserinfo, type SubscriptionUsage } from '@/domain/subscription/userinfo'
import { bridge } from '@/services/bridge'

// The first step of an import or an update: the subscription's text as
// its publisher serves it (downloaded by the native side, which bounds and
// checks the answer) or as a local file holds it, with the traffic and
// expiry the publisher's answer reports.

export interface FetchedSource {
	raw: string
	// Undefined when the answer said nothing usable (a file never does).
	usage: SubscriptionUsage | undefined
}

export async function fetchSource(url: string): Promise<FetchedSource> {
	const details = await (await bridge()).subscription.fetchDetails(url)
	return { raw: details.raw, usage: parseSubscriptionUserinfo(details.userinfo) }
}

// What the add dialog names: a chosen file, else its address.
export async function readNewSource(url: string, file: File | null): Promise<FetchedSource> {
	return file ? { raw: await file.text(), usage: undefined } : fetchSource(url)
}

// The source of a record again: its address downloaded, or, for one made
// from a file, the text kept from it with the usage it had.
export async function fetchAgain(record: SubscriptionRecord): Promise<FetchedSource> {
	return record.url ? fetchSource(record.url) : { raw: record.sourceRaw, usage: record.usage }
}
