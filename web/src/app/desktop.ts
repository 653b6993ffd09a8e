import { currentWindow, facilities } from '@/bridge/host'
import { keyWithValues, serializeMessage } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { bridge } from '@/services/bridge'
import { showError, tell } from './notices'

// What a page asks of the desktop: its window's buttons and the browser.

export type WindowOperation = 'minimize' | 'toggleMaximize' | 'close'

export async function windowAction(operation: WindowOperation): Promise<void> {
	if (!facilities.desktop) {
		tell('error.windowControlsDesktopOnly')
		return
	}
	try {
		await currentWindow()[operation]()
	} catch (error) {
		tell(serializeMessage(keyWithValues('error.windowActionFailed', { error: failureText(error, 'error.requestFailed') })))
	}
}

export async function openExternal(url: string): Promise<void> {
	if (url === '') {
		return
	}
	try {
		await (await bridge()).desktop.openExternal(url)
	} catch (error) {
		showError(failureText(error, 'native.openFailed'))
	}
}
