import type { NATIVE_COMMANDS, NativeCommand } from '../generated/nativeCommands'
import { CLIENT_FACILITIES } from './facilities'
import { facilities as hostFacilities, invoke, isNative, listen, type UnlistenFn } from './host'
import type { CommandArgs } from './protocol'
import { listenThrottled } from './throttle'
import type { ConnectionsAnswer, ViewMark } from '@/domain/connections/viewMerge'
import type { NetworkCheckAnswer } from '@/domain/netcheck/verdicts'
import type {
	AppPolicy,
	AppPolicyResult,
	AutoSelection,
	ApprovalRequest,
	BridgeImpl,
	ConnectionMode,
	ConnectionSnapshot,
	HistoryRecord,
	ImportedRuleFile,
	IncomingOffer,
	LanAddress,
	LanSettingsView,
	LocalDeviceView,
	NetworkSettings,
	PeerDevice,
	PortInspection,
	ProbeDelay,
	ReleaseRecord,
	ShortcutStatus,
	SpeedProgress,
	SpeedResult,
	SubscriptionDetails,
	TrafficTotals,
	TransferProgress,
	TransferRecord,
	TrustedDevice,
	UnlockBatch,
	PreviewCallbacks,
	HostFacilities,
	ProfileOrigin,
	ListSaved,
	Revised,
	StateRevisions,
	StoredAnswer,
	SubscriptionsDocument,
	UpdateProgress,
} from './types'
import { hasNativeCause } from '@/domain/nativeError'
import type { ShortcutConfig } from '@/domain/settings/settingsPage'

// The bridge facade: the commands grouped by subject, with their argument
// objects, and the event subscriptions. It is the only way the stores reach
// a bridge implementation.

export const SPEED_THROTTLE_MS = 100
export const LAN_PROGRESS_THROTTLE_MS = 200

type Handler<T> = (payload: T) => void

// The commands the native table lets the main window call. The facade names
// only these: a method naming a command the table lacks, or one the table
// refuses to the main window, fails the type check.
export type MainWindowCommand = {
	[K in NativeCommand]: 'main' extends (typeof NATIVE_COMMANDS)[K][number] ? K : never
}[NativeCommand]

// Adds `key` to the arguments only when the caller gave a value.
function withOptional(args: CommandArgs, key: string, value: unknown): CommandArgs {
	return value === undefined ? args : { ...args, [key]: value }
}

export function createFacade(impl: BridgeImpl, stateChanged?: () => void) {
	const call = async <T = void>(cmd: MainWindowCommand, args?: CommandArgs): Promise<T> => {
		try {
			return await impl.invoke<T>(cmd, args)
		} catch (error) {
			// Whatever the page did, it showed something another page has
			// replaced since: it reads again, and the caller shows the refusal.
			if (stateChanged && hasNativeCause(error, 'native.stateChanged')) {
				stateChanged()
			}
			throw error
		}
	}
	const on = <T>(event: string, handler: Handler<T>) => impl.listen<T>(event, handler)

	const connection = {
		state: () => call<ConnectionSnapshot>('connection_state'),
		// `profile`: the stored profile's revision the page saved or saw.
		connect: (mode: ConnectionMode, profile?: number) =>
			call<ConnectionSnapshot>('connect', withOptional({ mode }, 'profile', profile)),
		// 'keep': the disconnect of a change that connects again at once (a
		// switch to or from manual mode), whose connect goes on with this
		// connection's age and traffic totals.
		disconnect: (session: 'end' | 'keep' = 'end') =>
			call<ConnectionSnapshot>('disconnect', session === 'keep' ? { keepSession: true } : undefined),
		setMode: (mode: ConnectionMode, config?: string, origin?: ProfileOrigin) =>
			call('set_connection_mode', withOptional(withOptional({ mode }, 'config', config), 'origin', origin)),
		selectNode: (tag: string, selector?: string) =>
			call('select_node', withOptional({ tag }, 'selector', selector)),
		onState: (handler: Handler<ConnectionSnapshot>) => on('connection://state', handler),
		onProgress: (handler: Handler<string>) =>
			on<{ stage: string }>('connection://progress', payload => handler(payload.stage)),
	}

	const profile = {
		save: (config: string, origin?: ProfileOrigin) =>
			call<StoredAnswer>('save_profile', withOptional({ config }, 'origin', origin)),
		mirror: (config: string, origin?: ProfileOrigin) =>
			call<StoredAnswer>('mirror_profile', withOptional({ config }, 'origin', origin)),
		clear: () => call('clear_profile'),
	}

	const network = {
		loadSettings: () => call<NetworkSettings>('load_network_settings'),
		// `basis`: the network settings' revision the form was filled from.
		saveSettings: (settings: NetworkSettings, basis?: number) =>
			call<NetworkSettings>('save_network_settings', withOptional({ settings }, 'basis', basis)),
		proxyDiagnostics: () => call<string>('proxy_diagnostics'),
		flushDnsCache: () => call('flush_dns_cache'),
		check: () => call<NetworkCheckAnswer>('network_check'),
		inspectProxyPort: () => call<PortInspection | null>('inspect_proxy_port'),
		releaseProxyPort: (token: string) => call('release_proxy_port', { token }),
		setApplicationPolicy: (app: string, policy: AppPolicy | 'inherit') =>
			call<AppPolicyResult>('set_application_policy', { app, policy }),
	}

	const subscription = {
		fetchProvider: (
			url: string,
			headers: Record<string, string>,
			maxAge: number,
			force: boolean,
			format: string,
			behavior: string,
			sizeLimit: number,
		) => call<string>('fetch_provider', { url, headers, maxAge, force, format, behavior, sizeLimit }),
		fetch: (url: string) => call<string>('fetch_subscription', { url }),
		fetchDetails: (url: string) => call<SubscriptionDetails>('fetch_subscription_details', { url }),
		convert: (raw: string) => call<string>('convert_subscription', { raw }),
		validate: (config: string) => call('validate_subscription', { config }),
		checkNodes: (config: string) => call<unknown>('check_subscription_nodes', { config }),
		load: () => call<SubscriptionsDocument>('load_subscriptions'),
		// `basis`: the subscriptions' revision the page showed; `setAside`:
		// the records of the stored list it cannot use, kept beside the list.
		// `kept`: the ids of the records sent without their texts, which
		// keep the stored ones.
		save: (data: string, basis?: number, setAside: unknown[] = [], kept: string[] = []) => call<ListSaved>('save_subscriptions',
			withOptional({ data, ...setAside.length > 0 ? { setAside } : {}, ...kept.length > 0 ? { kept } : {} }, 'basis', basis)),
		activate: (id: string, basis?: number) => call<Revised>('activate_subscription', withOptional({ id }, 'basis', basis)),
	}

	const probe = {
		autoSelection: () => call<AutoSelection>('get_auto_selection'),
		exitInfo: (viaProxy: boolean) => call<unknown>('get_exit_info', { viaProxy }),
		node: (host: string, port: number) => call<number>('probe_node', { host, port }),
		begin: (config: string, tags: string[]) => call<string>('begin_probe', { config, tags }),
		unlock: (session: string, tag: string, services: string[]) =>
			call<UnlockBatch>('probe_unlock', { session, tag, services }),
		delay: (session: string, tag: string) => call<ProbeDelay>('probe_delay', { session, tag }),
		speed: (session: string, tag: string) => call<SpeedResult>('probe_speed', { session, tag }),
		speedUp: (session: string, tag: string) => call<SpeedResult>('probe_speed_up', { session, tag }),
		end: (session: string) => call('end_probe', { session }),
		onSpeedProgress: (handler: Handler<SpeedProgress>) =>
			listenThrottled(impl, 'probe://speed', SPEED_THROTTLE_MS, handler),
		onSpeedUpProgress: (handler: Handler<SpeedProgress>) =>
			listenThrottled(impl, 'probe://speed-up', SPEED_THROTTLE_MS, handler),
	}

	const lan = {
		getLocalDevice: () => call<LocalDeviceView>('lan_get_local_device'),
		addManualDevice: (addr: string) => call<PeerDevice>('lan_add_manual_device', { addr }),
		getSettings: () => call<LanSettingsView>('lan_get_settings'),
		updateSettings: (settings: LanSettingsView) => call<LanSettingsView>('lan_update_settings', { settings }),
		refreshDevices: () => call('lan_refresh_devices'),
		scanSubnet: () => call('lan_scan_subnet'),
		listTransfers: () => call<TransferRecord[]>('lan_list_transfers'),
		sendFiles: (fingerprint: string, paths: string[]) =>
			call<TransferRecord[]>('lan_send_files', { fingerprint, paths }),
		sendText: (fingerprint: string, text: string) => call('lan_send_text', { fingerprint, text }),
		respondIncoming: (task: string, accept: boolean, dir: string | null) =>
			call('lan_respond_incoming', { task, accept, dir }),
		pair: (fingerprint: string) => call('lan_pair', { fingerprint }),
		respondPair: (request: string, accept: boolean) => call('lan_respond_pair', { request, accept }),
		syncPull: (fingerprint: string) => call<string>('lan_sync_pull', { fingerprint }),
		respondSync: (request: string, accept: boolean, payload: string) =>
			call('lan_respond_sync', { request, accept, payload }),
		listTrusted: () => call<TrustedDevice[]>('lan_list_trusted'),
		unpair: (fingerprint: string) => call('lan_unpair', { fingerprint }),
		getConversation: (fingerprint: string, before: { beforeId: string, beforeFinishedAt: number | null } | null = null) =>
			call<HistoryRecord[]>('lan_get_conversation', { fingerprint, ...before }),
		openPath: (path: string) => call('lan_open_path', { path }),
		revealPath: (path: string) => call('lan_reveal_path', { path }),
		deleteFile: (id: string, path: string | null) => call('lan_delete_file', { id, path }),
		copyFileToClipboard: (path: string) => call('lan_copy_file_to_clipboard', { path }),
		clipboardFiles: () => call<string[]>('lan_clipboard_files'),
		pauseTransfer: (task: string) => call('lan_pause_transfer', { task }),
		resumeTransfer: (task: string) => call('lan_resume_transfer', { task }),
		cancelTransfer: (task: string) => call('lan_cancel_transfer', { task }),
		getHistory: () => call<HistoryRecord[]>('lan_get_history'),
		clearHistory: () => call('lan_clear_history'),
		start: () => call('lan_start'),
		stop: () => call('lan_stop'),
		pickFiles: () => call<string[]>('lan_pick_files'),
		pickSaveDirectory: () => call<string | null>('lan_pick_save_directory'),
		onText: (handler: Handler<HistoryRecord>) => on('lan://text', handler),
		onDevices: (handler: Handler<PeerDevice[]>) => on('lan://devices', handler),
		onIncoming: (handler: Handler<IncomingOffer>) => on('lan://incoming', handler),
		onTransfer: (handler: Handler<TransferRecord>) => on('lan://transfer', handler),
		onPair: (handler: Handler<ApprovalRequest>) => on('lan://pair', handler),
		onSync: (handler: Handler<ApprovalRequest>) => on('lan://sync', handler),
		onProgress: (handler: Handler<TransferProgress>) =>
			listenThrottled(impl, 'lan://progress', LAN_PROGRESS_THROTTLE_MS, handler),
	}

	const traffic = {
		// With the mark of the view the page holds, rows it has come short.
		listConnections: (since?: ViewMark) => call<ConnectionsAnswer>('list_connections', since ? { ...since } : undefined),
		// `page`: the calling page's own id; each page's watch is its own.
		watch: (kind: 'summary' | 'details', on: boolean, ticket: number, page: string) =>
			call('set_connection_watch', { kind, on, ticket, page }),
		close: (session: number, id: string | null) => call('close_connections', { session, id }),
		icon: (app: string) => call<number[] | null>('application_icon', { app }),
		totals: () => call<TrafficTotals>('connection_traffic'),
	}

	const log = {
		read: () => call<string[]>('read_logs'),
		// A line of the page's own into the application log (desktop only):
		// level 1 trace to 5 error, as the framework's logging plugin counts.
		write: (level: LogLevel, message: string) => call('plugin:log|log', { level, message }),
	}

	// A user rule file from a URL, or picked in the native file dialog when
	// `url` is null (null answer: the dialog was cancelled).
	const customRules = {
		import: (url: string | null, viaProxy: boolean) =>
			call<ImportedRuleFile | null>('import_custom_rules', { url, viaProxy }),
	}

	// Service availability checks and the quality report.
	const checks = {
		cancel: () => call('unlock_cancel'),
		// The report image's bytes; false: the user cancelled the save dialog.
		saveReport: (png: number[]) => call<boolean>('save_quality_report', { png }),
	}

	// The client settings the native side keeps: a JSON value per key.
	const settings = {
		get: (key: string) => call<unknown>('get_client_setting', { key }),
		set: (key: string, value: unknown, basis?: number, setAside?: unknown[]) =>
			call<(Revised & { setAside?: unknown }) | null>('set_client_setting',
				withOptional(withOptional({ key, value }, 'basis', basis), 'setAside', setAside)),
	}

	// The documents the native side owns: their revisions, and the event
	// each change of one is announced with.
	const state = {
		revisions: () => call<StateRevisions>('state_revisions'),
		on: (event: string, handler: Handler<unknown>) => on(event, handler),
	}

	// The desktop's own facilities: start at login, the log folder, LAN
	// addresses, global shortcuts, the application update and restart, the
	// browser, notifications, the tray menu, the crash record and the links
	// this start was given.
	const desktop = {
		openExternal: (url: string) => call('open_external', { url }),
		notify: (title: string, body: string) => call('send_desktop_notification', { title, body }),
		// False: the tray has not taken the menu (yet).
		syncTray: (snapshot: unknown) => call<boolean>('sync_tray', { snapshot }),
		// True once after a run that ended in a crash with a connection up.
		takeCrashRecovery: () => call<boolean>('take_crash_recovery'),
		startLinks: () => call<string[] | null>('plugin:deep-link|get_current'),
		version: () => call<string>('plugin:app|version'),
		autostartEnabled: () => call<boolean>('plugin:autostart|is_enabled'),
		enableAutostart: () => call('plugin:autostart|enable'),
		disableAutostart: () => call('plugin:autostart|disable'),
		logDirectory: () => call<string>('log_directory'),
		openLogDirectory: () => call('open_log_directory'),
		lanAddresses: () => call<LanAddress[]>('get_lan_addresses'),
		loadShortcuts: () => call<ShortcutStatus>('load_shortcuts'),
		saveShortcuts: (config: ShortcutConfig) => call<ShortcutStatus>('save_shortcuts', { config }),
		setShortcutRecording: (recording: boolean) => call('set_shortcut_recording', { recording }),
		checkUpdate: (endpoint: string, downloadBase: string, viaProxy: boolean) =>
			call<ReleaseRecord | null>('check_app_update', { endpoint, downloadBase, viaProxy }),
		downloadUpdate: (rid: number, timeout: number) => call('plugin:updater|download', { rid, timeout }),
		installUpdate: (rid: number) => call('plugin:updater|install', { rid }),
		closeResource: (rid: number) => call('plugin:resources|close', { rid }),
		restart: () => call('plugin:process|restart'),
		onUpdateProgress: (handler: Handler<UpdateProgress>) => on('updater://progress', handler),
	}

	// What the host can do, so that pages offer only that; which
	// implementation answers stays behind the facade.
	const facilities: Readonly<HostFacilities> = impl.facilities ?? CLIENT_FACILITIES

	return { facilities, connection, profile, network, subscription, probe, lan, traffic, log, customRules, checks, settings, state, desktop }
}

export type BridgeFacade = ReturnType<typeof createFacade>
export type LogLevel = 1 | 2 | 3 | 4 | 5
export const LOG_INFO: LogLevel = 3
export type { UnlistenFn }


export interface BridgeBuilders {
	native: boolean
	desktop: () => Promise<BridgeImpl>
	preview: (callbacks: PreviewCallbacks) => Promise<BridgeImpl>
}

function desktopBridge(): Promise<BridgeImpl> {
	return Promise.resolve({ kind: 'desktop', facilities: hostFacilities, invoke, listen })
}

// The preview bridge is a chunk of its own, so the desktop never loads it.
async function previewBridge(callbacks: PreviewCallbacks): Promise<BridgeImpl> {
	const { createPreviewBridge } = await import('./preview')
	return createPreviewBridge(callbacks)
}

export interface BridgeAccessor {
	bridge(): Promise<BridgeFacade>
}

// Builds the facade on first use: the desktop bridge when native, else the
// preview bridge. Concurrent first calls share one build; a failed build is
// forgotten so that the next call tries again. `builders` replaces the
// defaults in tests.
export function createBridgeAccessor(callbacks: PreviewCallbacks, builders: Partial<BridgeBuilders> = {}): BridgeAccessor {
	const native = builders.native ?? isNative
	const buildDesktop = builders.desktop ?? desktopBridge
	const buildPreview = builders.preview ?? previewBridge
	let building: Promise<BridgeFacade> | null = null

	return {
		bridge() {
			if (building === null) {
				const attempt = (native ? buildDesktop() : buildPreview(callbacks)).then(impl => createFacade(impl, callbacks.stateChanged))
				building = attempt
				attempt.catch(() => {
					if (building === attempt) {
						building = null
					}
				})
			}
			return building
		},
	}
}
