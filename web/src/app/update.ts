import { useUpdateStore } from '@/stores/update'
import { toggle } from './connect'
import { connectStored, storeProfile } from './profile'

// The application update with the connection it may stop: a failed
// installation connects again with the configuration saved first, and the
// resume record of an installation connects through the connect button's
// whole road.

async function reconnect(): Promise<void> {
	await connectStored(await storeProfile())
}

export function installUpdate(): Promise<void> {
	return useUpdateStore().installUpdate(reconnect)
}

export function startUpdates(): Promise<void> {
	return useUpdateStore().start(toggle)
}
