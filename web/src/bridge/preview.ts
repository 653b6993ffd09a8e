import type { NativeCommand } from '../generated/nativeCommands'
import { nextConnectionState } from './connectionTable'
import { plainCopy } from '@/domain/plainCopy'
import { restoreKeptBodies } from '@/domain/subscription/keptBodies'
import { BridgeError, unsupported } from './errors'
import { PREVIEW_FACILITIES } from './facilities'
import { memorySettings } from './memorySettings'
import { defaultNetworkSettings, type NetworkSettings } from './networkSettings'
import type { CommandArgs } from './protocol'
import type {
	AppPolicy,
	AppPolicyMap,
	AppPolicyResult,
	BridgeImpl,
	ConnectionEvent,
	ConnectionSnapshot,
	ConnectionState,
	PreviewCallbacks,
} from './types'

// The preview bridge: an in-page substitute for the native side, so that the
// user interface runs in an ordinary browser. It answers every facade
// command from a small preview state and never delivers an event. It is
// never used on the desktop.

export const PREVIEW_LOG_LIMIT = 500
const CONNECTIONS_DESKTOP_ONLY = 'connections.connectionMonitoringIsAvailableIn'

// An ordered list of text lines that keeps only the newest `limit` lines.
export class LogList {
	private lines: string[] = []

	constructor(private readonly limit: number) {}

	add(line: string): void {
		this.lines.push(line)
		if (this.lines.length > this.limit) {
			this.lines.splice(0, this.lines.length - this.limit)
		}
	}

	clear(): void {
		this.lines = []
	}

	snapshot(): string[] {
		return [...this.lines]
	}
}

export interface PreviewState {
	phase: ConnectionState
	note: string
	network: NetworkSettings
	logs: LogList
	// The subscriptions of this page's run: nothing survives a reload, and
	// no other page shares them, so their revision never moves.
	subscriptions: string
	activeSubscription: string | null
}

export function createPreviewState(): PreviewState {
	return {
		phase: 'IDLE',
		note: 'preview.noCore',
		network: defaultNetworkSettings(),
		logs: new LogList(PREVIEW_LOG_LIMIT),
		subscriptions: '[]',
		activeSubscription: null,
	}
}

export interface PreviewOptions extends PreviewCallbacks {
	// Where "set_application_policy" writes the client setting; the page's
	// in-memory settings map by default.
	writeSetting?: (key: string, value: unknown) => void
	fetch?: typeof fetch
}

type Handler = (args: CommandArgs) => unknown
type PreviewHandlers = Partial<Record<NativeCommand, Handler>>

const nothing = () => undefined
const unrevised = Object.freeze({ revision: 0 })

export interface PreviewBridge extends BridgeImpl {
	readonly kind: 'mock'
	readonly state: PreviewState
}

export function createPreviewBridge(options: PreviewOptions): PreviewBridge {
	const state = createPreviewState()
	const writeSetting = options.writeSetting ?? ((key, value) => memorySettings.set(key, value))
	const fetchText = httpFetcher(options.fetch ?? ((input, init) => globalThis.fetch(input, init)))

	function note(key: string): void {
		state.note = key
		state.logs.add(options.logLine(key))
	}

	function snapshot(): ConnectionSnapshot {
		return { phase: state.phase, message: state.note, logs: state.logs.snapshot() }
	}

	function apply(...events: ConnectionEvent[]): void {
		for (const event of events) {
			state.phase = nextConnectionState(state.phase, event)
		}
	}

	// Keyed by the native command names: a name the native table lacks does
	// not type-check.
	const table: PreviewHandlers = {
		connection_state: snapshot,
		connect: () => {
			state.phase = state.phase === 'FAILED' ? 'FAILED' : 'IDLE'
			apply('start', 'core_spawned', 'fail')
			note('preview.cannotConnect')
			return snapshot()
		},
		disconnect: () => {
			if (state.phase !== 'FAILED' && state.phase !== 'IDLE') {
				apply('stop')
			}
			if (state.phase === 'DISCONNECTING') {
				apply('stopped')
			}
			if (state.phase === 'FAILED') {
				apply('stop')
			}
			note('status.disconnected')
			return snapshot()
		},
		set_connection_mode: nothing,
		select_node: nothing,

		save_profile: () => {
			note('preview.profileSaved')
			return unrevised
		},
		mirror_profile: () => {
			state.logs.add(options.logLine('preview.profileSaved'))
			return unrevised
		},
		clear_profile: () => {
			state.phase = 'IDLE'
			state.note = 'preview.profileCleared'
			state.logs.clear()
		},
		read_logs: () => state.logs.snapshot(),

		load_network_settings: () => plainCopy(state.network),
		save_network_settings: (args: CommandArgs) => {
			state.network = plainCopy(args.settings as NetworkSettings)
			return plainCopy(state.network)
		},
		flush_dns_cache: () => {
			throw new Error('secnet.repairDesktopOnly')
		},
		proxy_diagnostics: () => 'settings.proxyCheckDesktopOnly',
		inspect_proxy_port: () => null,
		release_proxy_port: nothing,
		set_application_policy: (args: CommandArgs): AppPolicyResult => {
			const policies: AppPolicyMap = { ...options.appPolicies() }
			const app = String(args.app)
			if (args.policy === 'inherit') {
				delete policies[app]
			} else {
				policies[app] = args.policy as AppPolicy
			}
			writeSetting('appPolicies', policies)
			return { policies, applied: false, closed: 0 }
		},

		fetch_provider: async (args: CommandArgs) => {
			if (args.format === 'mrs') {
				throw unsupported('error.conversionDesktopOnly')
			}
			return (await fetchText(String(args.url), args.headers as Record<string, string>)).body
		},
		fetch_subscription: async (args: CommandArgs) => (await fetchText(String(args.url))).body,
		fetch_subscription_details: async (args: CommandArgs) => {
			const { body, response } = await fetchText(String(args.url))
			return { raw: body, userinfo: response.headers.get('subscription-userinfo') }
		},
		convert_subscription: unsupportedHandler('error.conversionDesktopOnly'),
		validate_subscription: unsupportedHandler('error.conversionDesktopOnly'),
		check_subscription_nodes: unsupportedHandler('error.conversionDesktopOnly'),
		import_custom_rules: unsupportedHandler('settings.updateDesktopOnly'),
		load_subscriptions: () => ({ revision: 0, data: state.subscriptions, active: state.activeSubscription }),
		save_subscriptions: (args: CommandArgs) => {
			state.subscriptions = restoreKeptBodies(String(args.data), args.kept, state.subscriptions)
			return unrevised
		},
		activate_subscription: (args: CommandArgs) => {
			state.activeSubscription = String(args.id)
			return unrevised
		},
		state_revisions: () => ({ subscriptions: 0, profile: 0, settings: 0, ruleSets: 0, network: 0 }),

		probe_node: unsupportedHandler('preview.latencyNeedsDesktop'),
		begin_probe: unsupportedHandler('preview.probeNeedsDesktop'),
		probe_delay: unsupportedHandler('preview.probeNeedsDesktop'),
		probe_speed: unsupportedHandler('preview.probeNeedsDesktop'),
		probe_speed_up: unsupportedHandler('preview.probeNeedsDesktop'),
		probe_unlock: unsupportedHandler('preview.probeNeedsDesktop'),
		save_quality_report: unsupportedHandler('preview.probeNeedsDesktop'),
		end_probe: nothing,

		// What the native side measures or watches is not there: the network
		// check fails as desktop-only, the traffic figures stay at nothing
		// and the connection list is not kept.
		network_check: unsupportedHandler('check.desktopOnly'),
		get_auto_selection: unsupportedHandler('preview.probeNeedsDesktop'),
		get_exit_info: unsupportedHandler('exit.exitIpChecksAreAvailable'),
		unlock_cancel: nothing,
		application_icon: () => null,
		connection_traffic: () => ({
			uploadTotal: 0, downloadTotal: 0, session: 0, running: false, uploadSpeed: 0, downloadSpeed: 0, history: [],
		}),
		set_connection_watch: unsupportedHandler(CONNECTIONS_DESKTOP_ONLY),
		list_connections: unsupportedHandler(CONNECTIONS_DESKTOP_ONLY),
		open_external: unsupportedHandler('native.openFailed'),

		...lanHandlers(),
	}
	const handlers = new Map<string, Handler>(Object.entries(table))

	return {
		kind: 'mock',
		facilities: PREVIEW_FACILITIES,
		state,
		async invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
			const handler = handlers.get(cmd)
			if (!handler) {
				throw new BridgeError('COMMAND_NOT_FOUND', `bridge mock: unregistered command ${cmd}`)
			}
			return await handler(args) as T
		},
		listen: () => Promise.resolve(nothing),
	}
}

function unsupportedHandler(key: string): Handler {
	return () => {
		throw unsupported(key)
	}
}

function lanHandlers(): PreviewHandlers {
	const empty = () => []
	const handlers: PreviewHandlers = {
		lan_get_local_device: () => ({ alias: 'Quenmoor', fingerprint: '', deviceType: 'desktop', port: 53317, ip: null }),
		lan_add_manual_device: (args: CommandArgs) => {
			const addr = String(args.addr)
			return { alias: addr, fingerprint: addr, address: addr, port: 53317, deviceType: 'desktop', trusted: false }
		},
		lan_get_settings: () => ({
			alias: 'Quenmoor',
			discoverable: true,
			acceptIncoming: true,
			autoAcceptTrusted: false,
			defaultSaveDir: '',
			maxConcurrent: 2,
		}),
		lan_update_settings: (args: CommandArgs) => args.settings,
		lan_send_text: unsupportedHandler('native.lanNotImplemented'),
		lan_sync_pull: unsupportedHandler('native.lanNotImplemented'),
		lan_list_transfers: empty,
		lan_send_files: empty,
		lan_list_trusted: empty,
		lan_get_conversation: empty,
		lan_clipboard_files: empty,
		lan_get_history: empty,
		lan_pick_files: empty,
		lan_pick_save_directory: () => null,
	}
	const doNothing: NativeCommand[] = [
		'lan_refresh_devices', 'lan_scan_subnet', 'lan_respond_incoming', 'lan_pair', 'lan_respond_pair',
		'lan_respond_sync', 'lan_unpair', 'lan_open_path', 'lan_reveal_path', 'lan_delete_file',
		'lan_copy_file_to_clipboard', 'lan_pause_transfer', 'lan_resume_transfer', 'lan_cancel_transfer',
		'lan_clear_history', 'lan_start', 'lan_stop',
	]
	for (const name of doNothing) {
		handlers[name] = nothing
	}
	return handlers
}

// The page's own HTTP fetch; a status outside 2xx fails with "HTTP <status>".
function httpFetcher(fetchImpl: typeof fetch) {
	return async (url: string, headers?: Record<string, string>) => {
		const response = await fetchImpl(url, headers ? { headers } : undefined)
		if (response.status < 200 || response.status > 299) {
			throw new Error(`HTTP ${response.status}`)
		}
		return { body: await response.text(), response }
	}
}
