import { LOCALES, type Locale, SettingRejected } from './rules'
import { isObject } from '../isObject'

// The version-1 preferences record of earlier versions: every field read
// with a fallback, unknown fields (secrets among them) dropped.

export interface ChainGroup {
	id: string
	name: string
	nodes: string[]
}

export interface PreferencesV1 {
	version: 1
	locale: Locale
	showTraySpeed: boolean
	theme: 'system' | 'light' | 'dark'
	baseUrl: string
	email: string
	connectionMode: 'system' | 'manual' | 'tun'
	routeMode: 'rule' | 'global' | 'direct'
	activeProfileId: string
	nodeSort: 'default' | 'latency'
	probeConcurrency: number
	chinaGeosite: boolean
	adBlock: boolean
	selectedNodes: Record<string, string>
	chains: Record<string, string[]>
	chainGroups: Record<string, ChainGroup[]>
}

const MAX_TEXT = 512

function shortText(value: unknown): value is string {
	return typeof value === 'string' && value.length <= MAX_TEXT
}

function entries(value: unknown): Array<[string, unknown]> {
	return isObject(value) ? Object.entries(value).filter(([key]) => key.length <= MAX_TEXT) : []
}

function nodeList(value: unknown[]): string[] {
	return value.filter(shortText).slice(0, 16)
}

export function acceptPreferences(value: unknown): PreferencesV1 {
	if (!isObject(value) || value.version !== 1) {
		throw new SettingRejected()
	}
	const text = (field: unknown) => typeof field === 'string' ? field : ''
	const concurrency = value.probeConcurrency
	return {
		version: 1,
		locale: LOCALES.includes(value.locale as Locale) ? value.locale as Locale : 'en',
		showTraySpeed: value.showTraySpeed === true,
		theme: value.theme === 'light' || value.theme === 'dark' ? value.theme : 'system',
		baseUrl: text(value.baseUrl),
		email: text(value.email),
		connectionMode: value.connectionMode === 'manual' || value.connectionMode === 'tun' ? value.connectionMode : 'system',
		routeMode: value.routeMode === 'global' || value.routeMode === 'direct' ? value.routeMode : 'rule',
		activeProfileId: text(value.activeProfileId),
		nodeSort: value.nodeSort === 'latency' ? 'latency' : 'default',
		probeConcurrency: typeof concurrency === 'number' && Number.isInteger(concurrency)
			? Math.min(64, Math.max(1, concurrency))
			: 16,
		chinaGeosite: value.chinaGeosite !== false,
		adBlock: value.adBlock === true,
		selectedNodes: Object.fromEntries(entries(value.selectedNodes).filter((entry): entry is [string, string] => shortText(entry[1]))),
		chains: Object.fromEntries(entries(value.chains).flatMap(([key, list]) =>
			Array.isArray(list) && list.every(item => typeof item === 'string') ? [[key, nodeList(list)]] : [])),
		chainGroups: Object.fromEntries(entries(value.chainGroups).flatMap(([key, list]) => {
			if (!Array.isArray(list)) {
				return []
			}
			const groups = list.filter(isObject).filter(group =>
				typeof group.id === 'string' && typeof group.name === 'string' && Array.isArray(group.nodes))
				.slice(0, 50)
				.map(group => ({
					id: (group.id as string).slice(0, 64),
					name: (group.name as string).slice(0, 80),
					nodes: nodeList(group.nodes as unknown[]),
				}))
			return [[key, groups]]
		})),
	}
}

const SECRET_FIELDS = ['password', 'accessToken', 'refreshToken', 'token', 'session']

// The record with its secret fields removed, before it is written.
export function stripSecrets(record: Record<string, unknown>): Record<string, unknown> {
	const copy = { ...record }
	for (const field of SECRET_FIELDS) {
		delete copy[field]
	}
	return copy
}
