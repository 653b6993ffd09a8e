import { keyWithValues, literal, type Message } from '../i18n/message'

// The page's own look at a subscription address the user typed, before
// anything is fetched: the browser's check would stop the form in the
// browser's language, and the native check can only say that the address
// is not acceptable. Whether plain http is allowed stays the native side's
// word.

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i
// The schemes of one node's share link: such a link is no address to
// download, and the user is pointed to where links are taken.
const SHARE_LINK = /^(?:vmess|vless|ss|ssr|trojan|hysteria|hysteria2|hy2|tuic|wireguard|wg|socks|socks5|anytls|naive\+https):\/\//i
// A host name with at least one dot or "localhost", a port perhaps, then
// the end or a path, query or fragment: what a user types when the scheme
// is left out ("example.com/sub").
const BARE_HOST = /^(?:localhost|[^\s:/?#@]+\.[^\s:/?#@]+)(?::\d{1,5})?(?:[/?#]\S*)?$/i

// Undefined when `text` (trimmed, not empty) is an absolute http or https
// address with a host; otherwise the message to show.
export function typedAddressProblem(text: string): Message | undefined {
	if (SHARE_LINK.test(text)) {
		return 'subscriptions.urlIsShareLink'
	}
	if (!SCHEME.test(text) && BARE_HOST.test(text)) {
		return keyWithValues('subscriptions.urlNeedsScheme', { url: literal(`https://${text}`) })
	}
	let url: URL
	try {
		url = new URL(text)
	} catch {
		return 'native.subscriptionUrlInvalid'
	}
	if (url.protocol !== 'https:' && url.protocol !== 'http:' && SCHEME.test(text)) {
		return keyWithValues('subscriptions.urlSchemeUnsupported', { scheme: literal(url.protocol.slice(0, -1)) })
	}
	if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.hostname === '') {
		return 'native.subscriptionUrlInvalid'
	}
	return undefined
}
