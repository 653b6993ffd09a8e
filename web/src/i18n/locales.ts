import en from './lang/en.json'
import englishBase from './englishBase.json'
import { LOCALES, type Locale } from '@/domain/settings/rules'

// The translation tables. English is bundled; the others are loaded when
// first chosen. Chinese has a table of its own for every key; Japanese,
// Korean, German, French, Russian are built on the English base: the keys of
// the base namespaces (the user rule sets and the update settings) read the
// English texts in these five, and their own tables hold every other key.

export type Table = Readonly<Record<string, string>>

export { LOCALES, type Locale }

export const ENGLISH: Table = en

const BASE_NAMESPACES: ReadonlySet<string> = new Set(englishBase.namespaces)

export function isEnglishBaseKey(key: string): boolean {
	return BASE_NAMESPACES.has(key.slice(0, key.indexOf('.')))
}

export const ENGLISH_BASE: Table = Object.fromEntries(Object.entries(ENGLISH).filter(([key]) => isEnglishBaseKey(key)))

export const ON_ENGLISH_BASE: readonly Locale[] = ['ja', 'ko', 'de', 'fr', 'ru']

export function onEnglishBase(own: Table): Table {
	return { ...ENGLISH_BASE, ...own }
}

const loaders: Record<Locale, () => Promise<Table>> = {
	'en': () => Promise.resolve(ENGLISH),
	'zh-CN': async () => (await import('./lang/zh-CN.json')).default,
	'ja': async () => onEnglishBase((await import('./lang/ja.json')).default),
	'ko': async () => onEnglishBase((await import('./lang/ko.json')).default),
	'de': async () => onEnglishBase((await import('./lang/de.json')).default),
	'fr': async () => onEnglishBase((await import('./lang/fr.json')).default),
	'ru': async () => onEnglishBase((await import('./lang/ru.json')).default),
}

export function isLocale(value: unknown): value is Locale {
	return LOCALES.includes(value as Locale)
}

export function loadTable(locale: Locale): Promise<Table> {
	return loaders[locale]()
}
