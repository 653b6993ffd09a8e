import { bridge } from '@/services/bridge'
import { useConnectionStateStore } from '@/stores/connectionState'
import { type InstallConnection, useUpdateStore } from '@/stores/update'
import { toggle } from './connect'
import { showError } from './notices'
import { connectStored, storeProfile } from './profile'

// The application update with the connection it may stop: an installation
// holds the busy mark and stops the connection first; a failed one reads
// the native state again and connects again with the configuration saved
// first; the resume record of an installation connects through the connect
// button's whole road. What fails is shown here.

const installConnection: InstallConnection = {
	claim: () => useConnectionStateStore().claimBusy(),
	stop: async () => {
		useConnectionStateStore().applySnapshot(await (await bridge()).connection.disconnect())
	},
	restore: async wasConnected => {
		const connection = useConnectionStateStore()
		connection.applySnapshot(await (await bridge()).connection.state())
		if (wasConnected && !connection.connected) {
			await connectStored(await storeProfile())
		}
	},
	release: () => useConnectionStateStore().releaseBusy(),
}

function shown(failure: string): void {
	if (failure !== '') {
		showError(failure)
	}
}

export async function checkUpdates(): Promise<void> {
	shown(await useUpdateStore().checkUpdates())
}

export async function installUpdate(): Promise<void> {
	shown(await useUpdateStore().installUpdate(installConnection))
}

export async function startUpdates(): Promise<void> {
	shown(await useUpdateStore().start(toggle))
}
