import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'

import { pageStyleNonce } from '@/services/styleNonce'
import CodeEditor from './CodeEditor.vue'

// The page as the page server sends it: its own style element carries the
// nonce that the policy admits.
function servePage(nonce: string): void {
	const own = document.createElement('style')
	own.setAttribute('nonce', nonce)
	own.id = 'page-style'
	document.head.append(own)
}

afterEach(() => {
	document.head.replaceChildren()
	document.body.replaceChildren()
})

describe('code editor', () => {
	it('hands its own style element the page\'s nonce', () => {
		servePage('4711')
		const editor = mount(CodeEditor, { props: { modelValue: '{"a": 1}', label: 'Source' }, attachTo: document.body })
		const added = [...document.head.querySelectorAll('style')].filter(style => style.id !== 'page-style')
		expect(added.length).toBeGreaterThan(0)
		expect(added.map(style => style.getAttribute('nonce'))).toEqual(added.map(() => '4711'))
		expect(editor.find('.cm-gutters').exists()).toBe(true)
		editor.unmount()
	})
})

describe('page style nonce', () => {
	it.each([
		['a served page', '123', '123'],
		['a page whose placeholder was never filled', '__QM_STYLE_NONCE__', ''],
	])('%s', (_, attribute, expected) => {
		servePage(attribute)
		expect(pageStyleNonce()).toBe(expected)
	})

	it('is empty for a page without a style of its own', () => {
		expect(pageStyleNonce()).toBe('')
	})
})
