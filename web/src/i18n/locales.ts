import en from './lang/en.json'
import { LOCALES, type Locale } from '@/domain/settings/rules'

// The translation tables. English is bundled; Chinese is loaded when first
// chosen. Japanese, Korean, German, French and Russian show the English
// texts until their own tables exist.

export type Table = Readonly<Record<string, string>>

export { LOCALES, type Locale }

export const ENGLISH: Table = en

const loaders: Record<Locale, () => Promise<Table>> = {
	'en': () => Promise.resolve(ENGLISH),
	'zh-CN': async () => (await import('./lang/zh-CN.json')).default,
	'ja': () => Promise.resolve(ENGLISH),
	'ko': () => Promise.resolve(ENGLISH),
	'de': () => Promise.resolve(ENGLISH),
	'fr': () => Promise.resolve(ENGLISH),
	'ru': () => Promise.resolve(ENGLISH),
}

export function isLocale(value: unknown): value is Locale {
	return LOCALES.includes(value as Locale)
}

export function loadTable(locale: Locale): Promise<Table> {
	return loaders[locale]()
}
