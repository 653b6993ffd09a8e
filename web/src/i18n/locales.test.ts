import { readFileSync } from 'node:fs'
import path from 'node:path'

import { describe, expect, it } from 'vitest'

import { createTranslator } from '@/domain/i18n/message'
import { placeholders } from '@/domain/i18n/message'
import en from './lang/en.json'
import { loadTable, LOCALES, type Table } from './locales'

const LANG = path.resolve(import.meta.dirname, 'lang')
const ownTable = (locale: string): Table => JSON.parse(readFileSync(path.join(LANG, `${locale}.json`), 'utf8')) as Table
const sameNames = (a: string, b: string) => placeholders(a).sort().join() === placeholders(b).sort().join()

// What a table lacks or holds beyond English, and the keys whose texts carry
// other placeholders than the English text.
function differences(table: Table): { missing: string[], extra: string[], placeholders: string[] } {
	return {
		missing: Object.keys(en).filter(key => !(key in table)),
		extra: Object.keys(table).filter(key => !(key in en)),
		placeholders: Object.keys(en).filter(key => key in table && !sameNames(table[key], en[key as keyof typeof en])),
	}
}

describe('translation tables', () => {
	// Each locale's own file, as the page loads it: no table is filled
	// from another's, so a key a file lacks would show as a raw key.
	it.each(LOCALES)('%s holds every English key, no other, each with the English placeholders', async locale => {
		const table = ownTable(locale)
		expect(await loadTable(locale)).toEqual(table)
		expect(differences(table)).toEqual({ missing: [], extra: [], placeholders: [] })
		expect(Object.entries(table).filter(([, text]) => typeof text !== 'string' || text.trim() === '').map(([key]) => key)).toEqual([])
	})

	it('the check finds a missing key, an extra key and a changed placeholder', () => {
		const table: Record<string, string> = { ...en, 'native.proxyStarted': 'Proxy on {host}:{port}', 'nav.extra': 'Extra' }
		delete table['nav.help']
		expect(differences(table)).toEqual({ missing: ['nav.help'], extra: ['nav.extra'], placeholders: ['native.proxyStarted'] })
	})

	// The overview's mode band stands three controls side by side: each
	// is named apart from the others, visibly and as it is announced, so
	// that no name is another's or a word of it ("Режим" beside "Режим прокси").
	it.each(LOCALES)('%s names the overview\'s three mode controls apart', async locale => {
		const table = await loadTable(locale)
		const shown = ['overview.proxyMode', 'overview.handling', 'overview.routing'].map(key => table[key] as string)
		const announced = ['overview.proxyMode', 'common.proxyHandling', 'common.routing'].map(key => table[key] as string)
		const words = (text: string) => text.toLocaleLowerCase(locale).split(/[\s\-–]+/u)
		const within = (part: string, whole: string) => part.toLocaleLowerCase(locale) === whole.toLocaleLowerCase(locale)
			|| words(whole).includes(part.toLocaleLowerCase(locale))
		const clashes = shown.flatMap((label, i) => [...shown, ...announced].map((other, j) => [label, other, i, j % 3] as const))
			.filter(([label, other, i, j]) => i !== j && within(label, other))
			.map(([label, other]) => `${label} / ${other}`)
		expect(clashes).toEqual([])
	})

	// The language menu names each language in itself, whatever the
	// interface language.
	it.each(LOCALES)('%s names Japanese and Chinese in their own language', async locale => {
		const table = await loadTable(locale)
		expect([table['settings.languageJapanese'], table['settings.languageChinese']]).toEqual(['日本語', '中文'])
	})

	it.each(LOCALES.filter(locale => locale !== 'en'))('%s translates its keys rather than copying English', async locale => {
		const table = await loadTable(locale)
		const english = Object.keys(table).filter(key => table[key] === en[key as keyof typeof en])
		// Product, protocol and service names stay as written; sentences do
		// not. The words counted are those a reader sees, not a plural
		// block's own.
		const words = (text: string) => text.replace(/\{\w+\s*,\s*plural\s*,|\b(zero|one|two|few|many|other)\s*\{|\{\w+\}/g, '')
			.match(/\p{L}{2,}/gu)?.length ?? 0
		expect(english.filter(key => words(en[key as keyof typeof en]) >= 3)).toEqual([])
	})

	it.each([
		['de', 'native.connectionBusy', {}, 'Ein Verbindungsvorgang läuft. Versuchen Sie es gleich noch einmal.'],
		['ru', 'native.proxyStarted', { address: '127.0.0.1', port: 2080 }, 'Прокси запущен на смешанном порту 127.0.0.1:2080'],
		['fr', 'customRules.title', {}, 'Ensembles de règles personnels'],
		['ja', 'updates.saved', {}, 'アップデートの設定を保存しました'],
		['de', 'customRules.proxy', {}, 'Über den Proxy herunterladen'],
		['ko', 'customRules.httpStatus', { status: '404 Not Found' }, '규칙 세트 서버가 404 Not Found(으)로 응답했습니다'],
		['ru', 'customRules.tooMany', { limit: 32 }, 'Можно хранить не более 32 пользовательских наборов правил. Удалите один, прежде чем добавить новый. '
			+ 'Ваши наборы правил не изменены.'],
		['ru', 'customRules.tooMany', { limit: 21 }, 'Можно хранить не более 21 пользовательского набора правил. Удалите один, прежде чем добавить новый. '
			+ 'Ваши наборы правил не изменены.'],
		['ko', 'log.connectionState', { state: 'status.connected' }, '연결 상태: 연결됨'],
		['en', 'rules.count', { count: 1 }, '1 rule'],
		['ru', 'rules.count', { count: 22 }, '22 правила'],
		['ru', 'logs.shown', { count: 5, total: 21 }, '5 из 21 записи'],
		['ja', 'rules.count', { count: 1 }, '1 件のルール'],
	] as const)('%s: %s', async (locale, key, values, expected) => {
		expect(createTranslator(await loadTable(locale), locale).translate(key, values)).toBe(expected)
	})
})
