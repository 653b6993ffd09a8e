import type { ObjectDirective } from 'vue'

// `v-text-data="text"`: an element's whole text, changed in place. A text
// interpolation sets `textContent`, which replaces the element's text node
// with a new one; the engine then computes the new node's style and builds
// its layout object anew. Rows of a long list that are reused for other
// items on every scroll frame change only the text node's data instead.
export const vTextData: ObjectDirective<HTMLElement, string> = {
	beforeMount(element, { value }) {
		element.replaceChildren(document.createTextNode(value))
	},
	beforeUpdate(element, { value, oldValue }) {
		if (value === oldValue) {
			return
		}
		const node = element.firstChild
		if (node instanceof Text && node.nextSibling === null) {
			node.data = value
		} else {
			element.replaceChildren(document.createTextNode(value))
		}
	},
}
