import { bridge } from '@/services/bridge'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useUpdateStore } from '@/stores/update'
import { toggle } from './connect'
import { buildProfileConfig } from './profile'

// The application update with the connection it may stop: a failed
// installation connects again with the configuration saved first, and the
// resume record of an installation connects through the connect button's
// whole road.

async function reconnect(): Promise<void> {
	const core = useConnectionStateStore()
	const facade = await bridge()
	await facade.profile.save(buildProfileConfig())
	core.applySnapshot(await facade.connection.connect(core.connectionMode))
}

export function installUpdate(): Promise<void> {
	return useUpdateStore().installUpdate(reconnect)
}

export function startUpdates(): Promise<void> {
	return useUpdateStore().start(toggle)
}
