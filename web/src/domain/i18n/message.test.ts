import { describe, expect, it } from 'vitest'

import en from '@/i18n/lang/en.json'
import zh from '@/i18n/lang/zh-CN.json'
import { createTranslator, keyWithValues, literal, placeholders, serializeMessage } from './message'

const { translate } = createTranslator(en)

describe('translation', () => {
	it.each([
		['a known key', 'native.connectionBusy', undefined, 'A connection operation is in progress. Try again shortly.'],
		['a message text with values', '{"key":"native.proxyStarted","values":{"address":"127.0.0.1","port":2080}}', undefined, 'Proxy started on mixed port 127.0.0.1:2080'],
		['a message text with a space after the brace', '{ "key":"native.proxyStarted","values":{}}', undefined, '{ "key":"native.proxyStarted","values":{}}'],
		['a message text of an unknown key', '{"key":"native.nope","values":{"a":1}}', undefined, '{"key":"native.nope","values":{"a":1}}'],
		['a key without its values', 'native.proxyStarted', undefined, 'Proxy started on mixed port {address}:{port}'],
		['a key value inside a value', 'log.connectionState', { state: 'status.connected' }, 'Connection state: Connected'],
		['a plain value', 'log.connectionState', { state: 'weird' }, 'Connection state: weird'],
		['the number 0', 'rules.count', { count: 0 }, '0 rules'],
		['a decimal', 'rules.count', { count: 1.5 }, '1.5 rules'],
		['plain text', 'Command connect not allowed by ACL', undefined, 'Command connect not allowed by ACL'],
		['an argument refusal as the native side answers it', '{"key":"native.argumentInvalid","values":{"expected":"{\\"key\\":\\"native.argumentKindWholeNumber\\",\\"values\\":{\\"max\\":65535,\\"min\\":0}}","name":{"literal":"settings.proxyPort"}}}', undefined, 'The request’s value “settings.proxyPort” must be a whole number from 0 to 65535'],
		['an empty text', '', undefined, ''],
	])('%s', (_, input, values, expected) => {
		expect(translate(input, values)).toBe(expected)
	})

	it('gives the empty text for null', () => {
		expect(translate(null)).toBe('')
	})

	it('lets call values win over the record\'s', () => {
		expect(translate(keyWithValues('rules.count', { count: 1 }), { count: 2 })).toBe('2 rules')
	})

	it('shows outside values literally, even when they look like a key or a message text', () => {
		const spoof = '{"key":"native.connectionBusy"}'
		expect(translate(keyWithValues('nodes.switchedTo', { name: literal('status.connected') }))).toBe('Selected status.connected')
		expect(translate(keyWithValues('lan.syncReqBody', { alias: literal(spoof) }))).toBe(`${spoof} wants to pull your subscription config`)
		const stored = serializeMessage(keyWithValues('nodes.switchedTo', { name: literal('native.connectionBusy') }))
		expect(translate(stored)).toBe('Selected native.connectionBusy')
	})

	it('serialises a record without values to its key and with values key first', () => {
		expect(serializeMessage(keyWithValues('native.coreCrashed', {}))).toBe('native.coreCrashed')
		expect(serializeMessage(keyWithValues('native.coreCrashed', { status: 'exit 1' })))
			.toBe('{"key":"native.coreCrashed","values":{"status":"exit 1"}}')
	})

	// Each language's own plural categories choose the words.
	it.each([
		['en', 1, 'one node (hy2)'],
		['en', 0, 'no node at all (hy2)'],
		['en', 3, '3 nodes (hy2)'],
		['ru', 1, '1 узел (hy2)'],
		['ru', 3, '3 узла (hy2)'],
		['ru', 5, '5 узлов (hy2)'],
		['ru', 21, '21 узел (hy2)'],
		['ja', 1, '1 個 (hy2)'],
	])('chooses the %s plural form for %d', (locale, count, expected) => {
		const table = {
			'x.nodes': locale === 'ru'
				? '{count, plural, one {# узел} few {# узла} many {# узлов} other {# узла}} ({types})'
				: locale === 'ja' ? '{count, plural, other {# 個}} ({types})'
					: '{count, plural, =0 {no node at all} one {one node} other {# nodes}} ({types})',
		}
		expect(createTranslator(table, locale).translate('x.nodes', { count, types: literal('hy2') })).toBe(expected)
	})

	it('fills placeholders inside the chosen form and leaves "#" in outside values alone', () => {
		const table = { 'x.left': '{count, plural, one {# line ({what})} other {# lines ({what})}} left out' }
		expect(createTranslator(table).translate('x.left', { count: 2, what: literal('C# #1') })).toBe('2 lines (C# #1) left out')
	})

	it('shows a plural form it cannot read as written', () => {
		const table = { 'x.broken': 'a {count, plural, one {# x} {count}', 'x.noOther': '{count, plural, one {# x}}' }
		const { translate: inEnglish } = createTranslator(table)
		expect(inEnglish('x.broken', { count: 1 })).toBe('a {count, plural, one {# x} 1')
		expect(inEnglish('x.noOther', { count: 1 })).toBe('{count, plural, one {# x}}')
	})

	it('names the plural argument and the placeholders inside its forms, not the forms\' words', () => {
		expect(placeholders('{count, plural, one {One entry {lines}} other {# entries}} and {count, plural, one {was} other {were}} {tail}'))
			.toEqual(['count', 'lines', 'tail'])
	})

	it('translates in Chinese with the same placeholders', () => {
		expect(createTranslator(zh).translate('native.proxyStarted', { address: '127.0.0.1', port: 2080 }))
			.toBe('代理已在混合端口 127.0.0.1:2080 启动')
	})
})
