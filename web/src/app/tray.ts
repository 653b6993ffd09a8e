import { watch } from 'vue'

import { facilities } from '@/bridge/host'
import { AUTOMATIC_NODE_ID } from '@/domain/config/selectors'
import { keyWithValues } from '@/domain/i18n/message'
import { failureText } from '@/domain/nativeError'
import { bridge } from '@/services/bridge'
import { createTraySync, trayLabels, type TraySnapshot } from '@/services/tray'
import { useConnectionChoicesStore } from '@/stores/connectionChoices'
import { useConnectionStateStore } from '@/stores/connectionState'
import { useI18nStore } from '@/stores/i18n'
import { useLogsStore } from '@/stores/logs'
import { useNodesStore } from '@/stores/nodes'
import { useSettingsStore } from '@/stores/settings'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'
import { requestCancel, toggle } from './connect'
import { selectNode, setConnectionMode, setRouteMode } from './switching'

// The tray menu: what it shows is sent again whenever it changes, and its
// clicks act like the same controls on the pages.

export type TrayLink = ReturnType<typeof createTraySync>

function buildTraySnapshot(): TraySnapshot {
	const connection = useConnectionStateStore()
	const i18n = useI18nStore()
	const nodesStore = useNodesStore()
	const subscriptions = useSubscriptionsStore()
	const nodes = nodesStore.nodes
	return {
		showTraySpeed: useSettingsStore().showTraySpeed,
		labels: trayLabels(key => i18n.t(key), i18n.locale),
		mode: connection.connectionMode,
		route: useConnectionChoicesStore().routeMode,
		node: useUiStore().nodeInUseName,
		selected: nodesStore.selectedNode,
		profile: i18n.t(subscriptions.profileLabel),
		nodes: nodes.length === 0 ? [] : [
			{ id: AUTOMATIC_NODE_ID, name: i18n.t('nodes.automatic'), enabled: nodes.some(node => node.agentOnline) },
			...nodes.map(node => ({ id: node.id, name: node.name, enabled: node.agentOnline })),
		],
		ready: subscriptions.rawProfile !== '' && nodesStore.selectedNode !== '',
		busy: connection.busy,
	}
}

// The tray link of this page, sending whenever what the menu shows changes.
// Call inside the effect scope that ends with the page.
export function createTray(): TrayLink {
	const connection = useConnectionStateStore()
	const i18n = useI18nStore()
	const tray = createTraySync({
		enabled: facilities.desktop,
		build: buildTraySnapshot,
		send: async snapshot => (await bridge()).desktop.syncTray(snapshot),
		onError: error => useLogsStore().addActivity(keyWithValues('log.trayUpdateFailed', { error: failureText(error, 'error.requestFailed') })),
	})
	watch(() => [connection.phase, connection.busy, connection.connectionMode, useConnectionChoicesStore().routeMode, useUiStore().nodeInUseName,
		useSubscriptionsStore().rawProfile, i18n.locale, useSubscriptionsStore().profileLabel, useNodesStore().nodes,
		useSettingsStore().showTraySpeed], () => void tray.sync())
	return tray
}

// A click in the tray menu; `sync` sends the menu again after it acted.
export async function handleTrayAction(action: string, sync: () => Promise<void> = () => Promise.resolve()): Promise<void> {
	const connection = useConnectionStateStore()
	const subscriptions = useSubscriptionsStore()
	const nodesStore = useNodesStore()
	if (connection.busy) {
		if ((action === 'disconnect' || action === 'toggle-connection') && connection.connectionAction === 'connect') {
			await requestCancel()
		}
		return
	}
	if (action === 'toggle-connection') {
		if (subscriptions.rawProfile !== '' && nodesStore.selectedNode !== '') {
			await toggle()
		}
	} else if (action === 'toggle-route') {
		await setRouteMode(useConnectionChoicesStore().routeMode === 'rule' ? 'global' : 'rule')
	} else if (action === 'connect') {
		if (!connection.connected && subscriptions.rawProfile !== '') {
			await toggle()
		}
	} else if (action === 'disconnect') {
		if (connection.connected) {
			await toggle()
		}
	} else if (action === 'system' || action === 'manual' || action === 'tun') {
		await setConnectionMode(action === connection.connectionMode ? 'manual' : action)
	} else if (action.startsWith('select-node:')) {
		await selectNode(action.slice('select-node:'.length))
	} else if (action === 'rule' || action === 'global' || action === 'direct') {
		await setRouteMode(action)
	} else if (action === 'nodes' || action === 'settings' || action === 'sub' || action === 'help') {
		useUiStore().showPage(action)
	}
	await sync()
}
