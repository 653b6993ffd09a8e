import { describe, expect, it } from 'vitest'

import { enterSends, MAX_TEXT_BYTES, pasteMeansFiles, textSendable } from './composer'
import { fileKind } from './fileType'
import { deviceLink } from './deviceLink'

const key = (over: Partial<Parameters<typeof enterSends>[0]> = {}) => ({
	key: 'Enter', shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, isComposing: false, keyCode: 13, ...over,
})

describe('composer', () => {
	it.each([
		{ name: 'exactly 64 KiB of UTF-8', text: 'a'.repeat(MAX_TEXT_BYTES), sendable: true },
		{ name: 'one byte more', text: 'a'.repeat(MAX_TEXT_BYTES + 1), sendable: false },
		{ name: 'multi-byte text counted in bytes', text: '中'.repeat(21_846), sendable: false },
		{ name: 'only blanks', text: ' \n\t ', sendable: false },
		{ name: 'text with blanks around it', text: '  hi  ', sendable: true },
	])('$name', ({ text, sendable }) => {
		expect(textSendable(text)).toBe(sendable)
	})

	it.each([
		{ name: 'Enter alone sends', event: key(), sends: true },
		{ name: 'Shift+Enter breaks the line', event: key({ shiftKey: true }), sends: false },
		{ name: 'Ctrl+Enter is left to the field', event: key({ ctrlKey: true }), sends: false },
		{ name: 'Enter while composing', event: key({ isComposing: true }), sends: false },
		{ name: 'Enter with key code 229', event: key({ keyCode: 229 }), sends: false },
		{ name: 'another key', event: key({ key: 'a' }), sends: false },
	])('$name', ({ event, sends }) => {
		expect(enterSends(event)).toBe(sends)
	})

	it.each([
		{ types: ['Files'], text: '', files: true },
		{ types: ['text/uri-list', 'text/plain'], text: 'file:///tmp/a', files: true },
		{ types: [], text: '', files: true },
		{ types: ['text/plain'], text: 'hello', files: false },
	])('a paste of $types with "$text" sends files: $files', ({ types, text, files }) => {
		expect(pasteMeansFiles(types, text)).toBe(files)
	})
})

describe('file-type icon', () => {
	it.each([
		['archive.tar.gz', 'archive'], ['.bashrc', 'generic'], ['photo.JPG', 'image'], ['dir.v2/README', 'generic'],
		['C:\\docs\\plan.docx', 'document'], ['notes.md', 'markdown'], ['run.sh', 'shell'], ['noext', 'generic'],
	])('%s shows the %s icon', (name, kind) => {
		expect(fileKind(name)).toBe(kind)
	})
})

describe('device link', () => {
	it('carries the address, port, fingerprint and the encoded alias', () => {
		expect(deviceLink({ alias: 'Ann & Bo', fingerprint: 'AB12', deviceType: 'desktop', port: 53317, ip: '192.168.1.5' }))
			.toBe('quenmoor://lan?v=1&ip=192.168.1.5&port=53317&fp=AB12&alias=Ann%20%26%20Bo')
	})

	it('is none without a LAN address or a fingerprint', () => {
		expect(deviceLink({ alias: 'A', fingerprint: 'AB12', deviceType: 'desktop', port: 1, ip: null })).toBeNull()
		expect(deviceLink({ alias: 'A', fingerprint: '', deviceType: 'desktop', port: 1, ip: '10.0.0.2' })).toBeNull()
	})
})
