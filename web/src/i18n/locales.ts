import englishBase from './englishBase.json'
import { LOCALES, type Locale } from '@/domain/settings/rules'

// The translation tables, each its own chunk: a page loads the table of its
// language before it first paints and no other. A table travels as its JSON
// text and is parsed once (a large object literal costs far more to parse
// and run). Chinese has a table of its own for every key; Japanese, Korean,
// German, French, Russian are built on the English base: the keys of the
// base namespaces (the user rule sets and the update settings) read the
// English texts in these five, and their own tables hold every other key.

export type Table = Readonly<Record<string, string>>

export { LOCALES, type Locale }

const BASE_NAMESPACES: ReadonlySet<string> = new Set(englishBase.namespaces)

export function isEnglishBaseKey(key: string): boolean {
	return BASE_NAMESPACES.has(key.slice(0, key.indexOf('.')))
}

export const ON_ENGLISH_BASE: readonly Locale[] = ['ja', 'ko', 'de', 'fr', 'ru']

type TextModule = Promise<{ default: string }>

const texts: Record<Locale, () => TextModule> = {
	'en': () => import('./lang/en.json?raw'),
	'zh-CN': () => import('./lang/zh-CN.json?raw'),
	'ja': () => import('./lang/ja.json?raw'),
	'ko': () => import('./lang/ko.json?raw'),
	'de': () => import('./lang/de.json?raw'),
	'fr': () => import('./lang/fr.json?raw'),
	'ru': () => import('./lang/ru.json?raw'),
}

const own = new Map<Locale, Promise<Table>>()

function ownTable(locale: Locale): Promise<Table> {
	let table = own.get(locale)
	if (!table) {
		table = texts[locale]().then(module => JSON.parse(module.default) as Table)
		own.set(locale, table)
	}
	return table
}

// The English texts of the base namespaces.
export async function englishBaseTable(): Promise<Table> {
	const english = await ownTable('en')
	return Object.fromEntries(Object.entries(english).filter(([key]) => isEnglishBaseKey(key)))
}

const loaded = new Map<Locale, Table>()

export function isLocale(value: unknown): value is Locale {
	return LOCALES.includes(value as Locale)
}

export async function loadTable(locale: Locale): Promise<Table> {
	const done = loaded.get(locale)
	if (done) {
		return done
	}
	const table = ON_ENGLISH_BASE.includes(locale)
		? await Promise.all([englishBaseTable(), ownTable(locale)]).then(([base, table]) => ({ ...base, ...table }))
		: await ownTable(locale)
	loaded.set(locale, table)
	return table
}

// The table of `locale` if it was loaded already.
export function loadedTable(locale: Locale): Table | undefined {
	return loaded.get(locale)
}
