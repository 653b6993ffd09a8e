import { facilities } from '@/bridge/host'
import { isObject } from '@/domain/isObject'
import { addedNodes, replaceNodes } from '@/domain/subscription/nodeEdit'
import { leftOutOf } from '@/domain/subscription/leftOut'
import type { SubscriptionRecord } from '@/domain/subscription/record'
import type { SkipReport } from '@/domain/subscription/skipped'
import { useCustomRulesStore } from '@/stores/customRules'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import type { FetchedSource } from './subscriptionFetch'
import type { NewProfileForm } from './subscriptionScreen'
import { buildNewProfileConfig } from './profile'

// The step between a fetched text and a stored record: the text converted
// into the configuration the core is given (screened, its providers
// loaded, what the core cannot run left out and named, the rest accepted
// by the core), and the record made or changed around it. Nothing is
// stored here.

export function nowIso(): string {
	return new Date().toISOString()
}

// The configuration a subscription text converts to. `notify`: what was
// left out is held to be told once the operation stored it.
export function convertSource(text: string, notify = true): Promise<string> {
	return useSubscriptionsStore().normalizeExternalRaw(text, notify)
}

// A converted source and what its card keeps of what was left out.
export interface Converted {
	raw: string
	leftOut: string[] | undefined
}

export async function convertKeeping(text: string, notify = true): Promise<Converted> {
	let report: SkipReport | undefined
	const raw = await useSubscriptionsStore().normalizeExternalRaw(text, notify, skipped => {
		report = skipped
	})
	return { raw, leftOut: leftOutOf(report) }
}

function withLeftOut(record: SubscriptionRecord, leftOut: string[] | undefined): SubscriptionRecord {
	if (leftOut) {
		record.leftOut = leftOut
	} else {
		delete record.leftOut
	}
	return record
}

// The record a screened form and its fetched source make.
export async function newRecord(form: NewProfileForm, source: FetchedSource): Promise<SubscriptionRecord> {
	const file = form.file !== null
	const converted = await convertKeeping(source.raw)
	return withLeftOut({
		id: crypto.randomUUID(),
		name: form.name,
		url: file ? '' : form.url,
		raw: converted.raw,
		sourceRaw: source.raw,
		providerAutoUpdate: true,
		autoUpdateHours: file ? 0 : Number.isFinite(form.autoUpdateHours) ? form.autoUpdateHours : 0,
		updatedAt: nowIso(),
		...(source.usage ? { usage: source.usage } : {}),
	}, converted.leftOut)
}

// Importing is using: a profile that could not be built (no node its
// selection reaches, say) is refused here, before anything is stored.
// The build takes the user's rule sets from the settings store; one
// that could not be read at start is read again, so that a refusal
// names what is wrong with the store rather than only that the
// preferences are missing.
export async function checkBuildable(record: SubscriptionRecord): Promise<void> {
	const customRules = useCustomRulesStore()
	if (facilities.settings && !customRules.ready) {
		await customRules.load()
	}
	buildNewProfileConfig(record)
}

// `record` with `source` as its new source, converted as `converted`, and
// followed by automatic updates again.
export function withSource(record: SubscriptionRecord, source: FetchedSource, converted: Converted): SubscriptionRecord {
	const updated: SubscriptionRecord = { ...record, raw: converted.raw, sourceRaw: source.raw, providerAutoUpdate: true, updatedAt: nowIso() }
	if (source.usage) {
		updated.usage = source.usage
	} else {
		delete updated.usage
	}
	return withLeftOut(updated, converted.leftOut)
}

// `record` with `source` converted as its new source.
export async function convertedRecord(record: SubscriptionRecord, source: FetchedSource): Promise<SubscriptionRecord> {
	return withSource(record, source, await convertKeeping(source.raw))
}

function parsedConfig(record: SubscriptionRecord): Record<string, unknown> {
	let config: unknown
	try {
		config = JSON.parse(record.raw)
	} catch {
		throw new Error('error.subscriptionNotSingBox')
	}
	if (!isObject(config)) {
		throw new Error('error.subscriptionNotSingBox')
	}
	return config
}

// `record` keeping the listed nodes and adding those of a pasted text; its
// automatic updates stop: they would bring the deleted nodes back.
export async function withEditedNodes(record: SubscriptionRecord, kept: readonly string[], pasted: string): Promise<SubscriptionRecord> {
	let added: Array<Record<string, unknown>> = []
	if (pasted.trim() !== '') {
		let converted: string
		try {
			converted = await convertSource(pasted)
		} catch (error) {
			throw error instanceof Error && error.message === 'error.subscriptionNoNodes' ? new Error('error.noNodesAdded') : error
		}
		added = addedNodes(converted)
		if (added.length === 0) {
			throw new Error('error.noNodesAdded')
		}
	}
	const config = parsedConfig(record)
	return {
		...record,
		raw: await convertSource(JSON.stringify(replaceNodes(config, kept, added))),
		providerAutoUpdate: false,
		updatedAt: nowIso(),
	}
}

// `record` with its own route rules replaced; its automatic updates stop:
// they would bring the old rules back.
export async function withEditedRules(record: SubscriptionRecord, rules: unknown[], userRules: unknown[]): Promise<SubscriptionRecord> {
	const config = parsedConfig(record)
	const route = isObject(config.route) ? config.route : {}
	return {
		...record,
		raw: await convertSource(JSON.stringify({ ...config, route: { ...route, rules } })),
		userRules,
		providerAutoUpdate: false,
		updatedAt: nowIso(),
	}
}
