import { LOCALES, type Locale } from '@/domain/settings/rules'

// The translation tables, each its own chunk: a page loads the table of its
// language before it first paints and no other. A table travels as its JSON
// text and is parsed once (a large object literal costs far more to parse
// and run). Every locale's table holds every key: none reads another's.

export type Table = Readonly<Record<string, string>>

export { LOCALES, type Locale }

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

const loaded = new Map<Locale, Promise<Table>>()
const done = new Map<Locale, Table>()

export function isLocale(value: unknown): value is Locale {
	return LOCALES.includes(value as Locale)
}

export function loadTable(locale: Locale): Promise<Table> {
	let table = loaded.get(locale)
	if (!table) {
		table = texts[locale]().then(module => {
			const parsed = JSON.parse(module.default) as Table
			done.set(locale, parsed)
			return parsed
		})
		loaded.set(locale, table)
	}
	return table
}

// The table of `locale` if it was loaded already.
export function loadedTable(locale: Locale): Table | undefined {
	return done.get(locale)
}
