// Texts that are no subscription document of any format, told as what they
// are rather than as a format the import does not know: nothing at all, or
// the web page (a sign-in page, a notice that the plan ran out) a provider
// answers in place of the subscription.

// A document that starts as HTML does (an XML declaration and comments may
// come first); no subscription format starts with a tag.
const WEB_PAGE = /^(?:<\?xml[^>]*>\s*)?(?:<!--[\s\S]*?-->\s*)*<(?:!doctype\s+html|html|head|body)[\s>]/i

// The message key for `text` when it is empty (white space and a byte-order
// mark count as nothing) or a web page; undefined for any other text.
export function notADocumentKey(text: string): string | undefined {
	const body = text.replace(/^\uFEFF/, '').trim()
	if (body === '') {
		return 'error.subscriptionEmpty'
	}
	return WEB_PAGE.test(body) ? 'error.subscriptionWebPage' : undefined
}
