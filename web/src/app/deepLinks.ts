import { parseDeepLink } from '@/domain/deeplink'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'
import { useWindowStore } from '@/stores/window'
import { showError } from './notices'

// Deep links handed over at start or by a second start of the client: a
// page to show, or an import to offer in the subscriptions page.
export async function acceptDeepLinks(urls: readonly string[]): Promise<void> {
	if (urls.length === 0) {
		return
	}
	const ui = useUiStore()
	const subscriptions = useSubscriptionsStore()
	await useWindowStore().revealMain().catch(() => undefined)
	for (const url of urls) {
		const link = parseDeepLink(url)
		switch (link?.kind) {
		case undefined:
			break
		case 'nodes':
		case 'settings':
			ui.showPage(link.kind)
			break
		case 'connect':
			ui.showPage('connections')
			break
		case 'open':
			break
		case 'rejected':
			showError('deepLink.rejected')
			break
		case 'import':
			ui.showPage('sub')
			subscriptions.offerImport({ code: link.code })
			break
		case 'importUrl':
			ui.showPage('sub')
			// The client hands every page that loads the links of its last
			// start: a subscription already in the list is shown, not
			// offered again after each reload.
			if (!subscriptions.externalProfiles.some(record => record.url === link.url)) {
				subscriptions.offerImport({ url: link.url, name: link.name })
			}
			break
		}
	}
}

