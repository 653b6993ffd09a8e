// The nonce the page server gave this page's own <style> element. The
// page's policy admits only styles that carry it, so a library that adds a
// <style> element of its own (the code editor's theme) is handed this one.
// Browsers hide a nonce from getAttribute once the page is parsed; the
// element's `nonce` property still answers it.

const PLACEHOLDER = '__QM_STYLE_NONCE__'

// '' where the page came without one (the preview, a plain file server):
// there no policy asks for it.
export function pageStyleNonce(doc: Document = document): string {
	const element = doc.head.querySelector<HTMLStyleElement>('style[nonce]')
	const nonce = element?.nonce || element?.getAttribute('nonce') || ''
	return nonce === PLACEHOLDER ? '' : nonce
}
