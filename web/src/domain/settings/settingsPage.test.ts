import { describe, expect, it } from 'vitest'

import { correctConcurrency, lanAddressText, lanPortValid, recordShortcutKey, shortcutDisplay } from './settingsPage'

const key = (code: string, key: string, mods: Partial<{ ctrl: boolean, alt: boolean, shift: boolean, meta: boolean }> = {}) => ({
	code, key, ctrlKey: !!mods.ctrl, altKey: !!mods.alt, shiftKey: !!mods.shift, metaKey: !!mods.meta,
})

describe('test concurrency correction', () => {
	it.each([
		[0, 16], ['', 16], ['abc', 16], [0.4, 1], [64.6, 64], [65, 64], [-5, 1], [7.6, 8], ['  12 ', 12], ['0', 16],
	] as const)('%j becomes %d', (entry, expected) => {
		expect(correctConcurrency(entry)).toBe(expected)
	})
})

describe('LAN address row port', () => {
	it.each([
		['2080', true], [' 2080 ', true], ['1024', true], ['65535', true], ['1023', false], ['080', false],
		['65536', false], ['', false], ['20 80', false], ['2080a', false], ['-2080', false], ['2e3', false],
	])('%j valid: %s', (port, valid) => {
		expect(lanPortValid(port)).toBe(valid)
	})

	it('shows the address without a port when the port is invalid', () => {
		expect(lanAddressText('192.168.1.5', '7890')).toBe('192.168.1.5:7890')
		expect(lanAddressText('192.168.1.5', '080')).toBe('192.168.1.5')
		expect(lanAddressText('fe80::1', '7890')).toBe('[fe80::1]:7890')
	})
})

describe('shortcut display form', () => {
	it.each([
		['CommandOrControl+Shift+A', false, 'Ctrl + Shift + A'],
		['Control+F12', false, 'Ctrl + F12'],
		['Alt+Digit5', false, 'Alt + 5'],
		['Control+Alt+Shift+Super+KeyK', false, 'Ctrl + Alt + Shift + Super + K'],
		['CommandOrControl+Alt+KeyK', true, '⌘ + ⌥ + K'],
		['', false, ''],
	] as const)('%j (mac %s) reads %j', (binding, mac, shown) => {
		expect(shortcutDisplay(binding, mac)).toBe(shown)
	})
})

describe('shortcut recording', () => {
	it.each([
		[key('KeyA', 'A', { shift: true }), { kind: 'ignore' }],
		[key('F12', 'F12', { ctrl: true }), { kind: 'set', binding: 'Control+F12' }],
		[key('Digit5', '5', { alt: true }), { kind: 'set', binding: 'Alt+Digit5' }],
		[key('KeyK', 'K', { ctrl: true, shift: true }), { kind: 'set', binding: 'Control+Shift+KeyK' }],
		[key('KeyK', 'k', { meta: true, alt: true }), { kind: 'set', binding: 'Alt+Super+KeyK' }],
		[key('Escape', 'Escape', { ctrl: true }), { kind: 'end' }],
		[key('Backspace', 'Backspace'), { kind: 'clear' }],
		[key('Delete', 'Delete', { shift: true }), { kind: 'clear' }],
		[key('Backspace', 'Backspace', { ctrl: true }), { kind: 'ignore' }],
		[key('Tab', 'Tab', { ctrl: true }), { kind: 'pass' }],
		[key('F13', 'F13', { ctrl: true }), { kind: 'ignore' }],
		[key('Space', ' ', { ctrl: true }), { kind: 'ignore' }],
		[key('ControlLeft', 'Control', { ctrl: true }), { kind: 'ignore' }],
	])('%j gives %j', (event, step) => {
		expect(recordShortcutKey(event)).toEqual(step)
	})
})
