import { clipShownText, neutraliseShownText } from './shownText'

// Links of the schemes "quenmoor", "clash" and "clashmeta".

export type DeepLink =
	| { kind: 'open' | 'nodes' | 'settings' | 'connect' }
	| { kind: 'import', code: string }
	| { kind: 'importUrl', url: string, name: string }
	| { kind: 'rejected' }

const IMPORT_CODE = /^[A-Za-z0-9_-]{16,64}$/
export const MAX_LINK_LENGTH = 8192
// The longest subscription name the add form takes; an offered name is cut
// to it.
export const MAX_OFFERED_NAME = 80

export function isImportableUrl(text: string): boolean {
	let url: URL
	try {
		url = new URL(text)
	} catch {
		return false
	}
	if (url.username !== '' || url.password !== '') {
		return false
	}
	return url.protocol === 'https:' || (url.protocol === 'http:' && (url.hostname === 'localhost' || url.hostname === '127.0.0.1'))
}

export function parseDeepLink(text: string): DeepLink | undefined {
	if (text.length > MAX_LINK_LENGTH) {
		return undefined
	}
	let url: URL
	try {
		url = new URL(text)
	} catch {
		return undefined
	}
	const scheme = url.protocol.slice(0, -1).toLowerCase()
	if (scheme === 'clash' || scheme === 'clashmeta') {
		const place = (url.host || url.pathname.replace(/^\/+|\/+$/g, '')).toLowerCase()
		const target = url.searchParams.get('url') ?? ''
		if (place !== 'install-config' || !isImportableUrl(target)) {
			return { kind: 'rejected' }
		}
		const name = clipShownText(neutraliseShownText(url.searchParams.get('name') ?? ''), MAX_OFFERED_NAME)
		return { kind: 'importUrl', url: target, name }
	}
	if (scheme !== 'quenmoor') {
		return undefined
	}
	const path = url.pathname === '/' ? '' : url.pathname.replace(/\/$/, '')
	const host = url.host.toLowerCase()
	if (path === '' && (host === 'open' || host === 'nodes' || host === 'settings' || host === 'connect')) {
		return { kind: host }
	}
	if (host === 'subscription' && path === '/import') {
		const params = [...url.searchParams]
		if (params.length === 1 && (params[0][0] === 'code' || params[0][0] === 'token') && IMPORT_CODE.test(params[0][1])) {
			return { kind: 'import', code: params[0][1] }
		}
		return { kind: 'rejected' }
	}
	return undefined
}
