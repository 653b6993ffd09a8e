import type { ConnectionMode, ConnectionState } from '../generated/connectionContract'
import type { CommandArgs } from './protocol'
import type { UnlistenFn } from './hostClient'

// Shapes of the commands' answers and the events' payloads as the front end
// uses them. Fields the front end does not read yet are left out or loose.

export type { NetworkSettings, TunSettings } from './networkSettings'

// The phases, moves and modes come from the native contract (generated).
export type { ConnectionEvent, ConnectionMode, ConnectionState } from '../generated/connectionContract'

// The preview bridge answers only phase, message and logs.
export interface ConnectionSnapshot {
	mode?: ConnectionMode
	phase: ConnectionState
	message: string
	logs: string[]
	blocked?: boolean
	guarded?: boolean
	// The connection's age in ms, counted by the native side from the
	// connect without the time no core served, while CONNECTED or
	// RECONNECTING and while a restart's connect runs; null otherwise.
	connectedMs?: number | null
	// While a core that ended by itself is restarted: which attempt.
	restart?: RestartProgress | null
	// While a restarted core serves but the core keeps failing (it ended
	// twice or more in a row without a stable run): how many restarts of
	// the limit it took. `connectedMs` then counts that core's time only.
	failing?: RestartProgress | null
	// While CONNECTED: the last requests through the node (the connect's
	// own check, an exit check since) got no answer at all.
	nodeUnanswered?: boolean
	// While not CONNECTED: the members the last core's groups used.
	lastGroups?: LastGroups | null
	// While CONNECTED: the member each selector group of the core uses.
	selections?: Record<string, string>
	// While CONNECTED: the group the profile's route sends the catch-all to
	// when no node pick changes it (null when a pick does), and the member
	// every group of the core uses now, as its controller said.
	carrier?: string | null
	groups?: Record<string, string>
	// The profile the core runs (while one runs or starts) and the stored
	// one the next connect runs: what every page names, never its own guess.
	profile?: StoredProfile | null
	storedProfile?: StoredProfile | null
}

// An automatic restart of the core: `attempt` of `limit`.
export interface RestartProgress {
	attempt: number
	limit: number
}

// A stored profile as the native side names it: its revision, and the
// subscription and node the page that saved it built it from.
export interface StoredProfile {
	revision: number
	subscription: string
	node: string
	// The group its catch-all goes to when no node pick reaches it (the
	// stored one only): what the next connect will use.
	carrier?: string | null
}

// The members the last core's groups used, and the subscription it ran.
export interface LastGroups {
	subscription: string
	members: Record<string, string>
}

// What a page says a profile it saves was built from: the subscriptions'
// revision it showed, the active subscription and the chosen node.
export interface ProfileOrigin {
	basis?: number
	subscription: string
	node: string
}

// The subscriptions as the native side keeps them: the list's text (null
// before anything was stored), the active id as stored, and their revision.
export interface SubscriptionsDocument {
	revision: number
	data: string | null
	active: unknown
	// Why the active id could not be read (the settings store's error): no
	// subscription is known to be active, the list is still the list.
	activeError?: string
	// When the list file last changed, in milliseconds; null without one.
	storedAt?: number | null
}

// A list save's answer: the new revision, and where records the page could
// not use were kept.
export interface ListSaved extends Revised {
	setAside?: unknown
}

// A change's answer: the document's new revision.
export interface Revised {
	revision: number
}

// A stored profile's answer: its revision and the group its catch-all
// goes to when no node pick reaches it.
export interface StoredAnswer extends Revised {
	carrier?: string | null
}


// The revision of every document the native side owns.
export interface StateRevisions {
	subscriptions: number
	profile: number
	settings: number
	ruleSets: number
	network: number
}

export type AppPolicy = 'direct' | 'proxy' | 'block'
export type AppPolicyMap = Record<string, AppPolicy>

export interface AppPolicyResult {
	policies: AppPolicyMap
	applied: boolean
	closed: number
}

export interface PortInspection {
	port: number
	token: string
	listeners: Array<{ pid: number, name: string }>
}

// A user rule file as the native import answers: the rules when the core
// could read the file, else its text for the front end to parse.
export interface ImportedRuleFile {
	source: string
	size: number
	digest: string
	rules?: Array<Record<string, unknown>>
	text?: string
}

export interface SubscriptionDetails {
	raw: string
	userinfo: string | null
}

export interface ProbeDelay {
	delay: number
	coldDelay: number
	warmed: boolean
}

// What the automatic group uses now: the node tag, its delay and the delays
// of every member by tag.
export interface AutoSelection {
	tag: string
	delay: number
	delays?: Record<string, number>
}

// Totals and speeds of the running core (`connection_traffic`); `history`
// holds the recent per-second samples, newest first by age.
export interface TrafficTotals {
	uploadTotal: number
	downloadTotal: number
	session: number
	running: boolean
	uploadSpeed: number
	downloadSpeed: number
	history: Array<{ ageMs: number, up: number, down: number }>
}

export interface SpeedResult {
	mbps: number
	peakMbps: number
	bytes: number
	millis: number
}

export interface SpeedProgress {
	mbps: number
	bytes: number
}

export interface UnlockBatch {
	nodeId: string
	cancelled: boolean
	items: unknown[]
}

export interface LocalDeviceView {
	alias: string
	fingerprint: string
	deviceType: string
	port: number
	ip: string | null
}

export interface LanSettingsView {
	alias: string
	discoverable: boolean
	acceptIncoming: boolean
	autoAcceptTrusted: boolean
	defaultSaveDir: string
	maxConcurrent: number
	// Entries the store could not read when it opened, kept in a copy beside it.
	setAside?: unknown
	// Entries it could not read nor keep in the copy: {count, file} with the
	// store's own file, where they stay unchanged.
	leftInStore?: unknown
}

export interface PeerDevice {
	alias: string
	fingerprint: string
	address: string
	port: number
	trusted: boolean
	deviceType?: string
}

export interface IncomingOffer {
	taskId: string
	peerAlias: string
	files: Array<{ name: string, size: number }>
	totalSize: number
	text: string | null
	// The sender's pinned certificate fingerprint and the IP it came from.
	peerFingerprint: string
	peerAddress: string
}

export interface TransferRecord {
	id: string
	direction: string
	peerAlias: string
	peerFingerprint: string
	fileName: string
	size: number
	savePath: string | null
	state: string
}

export interface TransferProgress {
	taskId: string
	bytesDone: number
	bytesTotal: number
	speedBps: number
	etaSecs: number
}

export interface HistoryRecord {
	id: string
	peerFingerprint: string
	[field: string]: unknown
}

export interface TrustedDevice {
	fingerprint: string
	alias: string
	platform: string
	autoAccept: boolean
}

export interface ApprovalRequest {
	requestId: string
	peerAlias: string
	peerFingerprint: string
	// The IP the request came from.
	peerAddress: string
}

// What the host behind a bridge can do beyond answering commands; a host
// without a facility answers its commands with errors (or empty figures),
// and the pages offer it disabled or say where it works from the start.
export interface HostFacilities {
	// Node tests, service checks, the network check and its repairs send
	// real traffic from the native side.
	probes: boolean
	// The core checks and converts configurations: an import, an edit or an
	// automatic update of a subscription, a user's rule set before it is
	// saved.
	core: boolean
	// The client settings are kept by the host, the same for every page and
	// every run (else a map in the page stands in, gone with a reload).
	settings: boolean
	// The application log is kept by the host: a page's activity lines go
	// into it, and the host logs the client's own start.
	log: boolean
	// The desktop's own facilities (the facade's `desktop` group): the
	// window and its controls, the tray, start at login, global shortcuts,
	// desktop notifications, the application update, the log folder, the
	// LAN addresses, the crash record and the links a start was given.
	desktop: boolean
	// The page is the desktop window's own: the title bar's buttons
	// minimise, maximise and close it. A browser page of a headless run has
	// no window of the client's to act on.
	window: boolean
}

// One bridge implementation: the desktop bridge or the preview bridge.
export interface BridgeImpl {
	readonly kind: string
	// Every facility when not given.
	readonly facilities?: HostFacilities
	invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T>
	listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn>
}

// Callbacks the app layer hands to the bridge; only the preview bridge uses them.
export interface PreviewCallbacks {
	// The current application-policy map.
	appPolicies: () => AppPolicyMap
	// Formats a log line the way the logs store does.
	logLine: (text: string) => string
	// A command was refused because another page changed what this page
	// showed ("native.stateChanged"): the page reads again.
	stateChanged?: () => void
}

// One address of this computer on a LAN.
export interface LanAddress {
	interface: string
	ip: string
}

export interface ShortcutStatus {
	config: { enabled: boolean, showWindow: string, toggleConnection: string, toggleRoute: string }
	registered: boolean
	error: string | null
	// False when the desktop session lets no program have global shortcuts.
	sessionOffers: boolean
}

// A newer release the native check found; `rid` names it for the download
// and installation until it is closed.
export interface ReleaseRecord {
	rid: number
	currentVersion: string
	version: string
	date?: string | null
	body: string | null
	rawJson: unknown
}

// The download's progress: "Started" with the length when known, then
// "Progress" with each chunk, then "Finished".
export interface UpdateProgress {
	rid: number
	event: 'Started' | 'Progress' | 'Finished'
	contentLength?: number | null
	chunkLength?: number
}
