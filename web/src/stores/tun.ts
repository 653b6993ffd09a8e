import { getActivePinia } from 'pinia'

import { createTunService, type TunService } from '@/bridge/tunService'
import { failureText } from '@/domain/nativeError'
import { notifier } from '@/services/notifier'
import { useI18nStore } from './i18n'

// The one TUN service helper of an application (one per Pinia instance):
// a TUN connect or mode switch installs through it, the settings page
// shows it, and the settings store treats its `busy` like a connection
// operation.

const services = new WeakMap<object, TunService>()

export function useTunService(): TunService {
	const pinia = getActivePinia()
	if (!pinia) {
		throw new Error('useTunService() needs an active Pinia')
	}
	let service = services.get(pinia)
	if (!service) {
		const i18n = useI18nStore()
		service = createTunService({
			success: key => void notifier.show({ kind: 'success', body: i18n.t(key), native: true }),
			failure: (error, desktopKey) => void notifier.show({
				kind: 'error',
				body: i18n.tx(failureText(error, 'error.requestFailed')),
				nativeBody: i18n.t(desktopKey),
				native: true,
			}),
			info: key => void notifier.show({ body: i18n.t(key) }),
			prepare: () => notifier.prepareNotifications(),
		})
		services.set(pinia, service)
	}
	return service
}
