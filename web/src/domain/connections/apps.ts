import { neutraliseShownText } from '../shownText'

// Reading the core's connection list for people: application names from
// process paths, grouping by application, and the host and chain texts.

export interface ConnectionMetadata {
	network?: string
	type?: string
	sourceIP?: string
	destinationIP?: string
	sourcePort?: string | number
	destinationPort?: string | number
	host?: string
	processPath?: string
}

export interface ConnectionRow {
	id: string
	metadata: ConnectionMetadata
	upload: number
	download: number
	start?: string
	chains: string[]
	rule?: string
	rulePayload?: string
	uploadSpeed: number
	downloadSpeed: number
}

export interface ConnectionsView {
	session: number
	// Counts the native side's changes of the lists within a session.
	revision?: number
	running: boolean
	error?: string
	uploadTotal: number
	downloadTotal: number
	active: ConnectionRow[]
	closed: ConnectionRow[]
}

export const EMPTY_VIEW: ConnectionsView = { session: 0, running: false, uploadTotal: 0, downloadTotal: 0, active: [], closed: [] }

export type AppPolicyChoice = 'inherit' | 'proxy' | 'direct' | 'block'

export interface AppGroup {
	app: string
	exe: string
	path: string
	rows: ConnectionRow[]
	download: number
	upload: number
	downloadSpeed: number
	uploadSpeed: number
}

const CACHE_LIMIT = 512

// A cache that is emptied when it is full: the paths of one session repeat,
// so a simple bound keeps it small without bookkeeping per read.
function boundedCache<T>(compute: (key: string) => T): (key: string) => T {
	const cache = new Map<string, T>()
	return key => {
		const hit = cache.get(key)
		if (hit !== undefined) {
			return hit
		}
		if (cache.size >= CACHE_LIMIT) {
			cache.clear()
		}
		const value = compute(key)
		cache.set(key, value)
		return value
	}
}

const ABSOLUTE = /^(?:\/|[A-Za-z]:[\\/])/
// A trailing " (deleted)" and the like, which the kernel appends to paths.
const SUFFIX = / \([^()\\/]*\)$/

export const cleanPath = boundedCache(path => ABSOLUTE.test(path) ? path.replace(SUFFIX, '') : '')

function lastComponent(path: string): string {
	const parts = path.split(/[\\/]/)
	return parts[parts.length - 1] ?? ''
}

export const appName = boundedCache(path => {
	const clean = cleanPath(path)
	if (clean === '') {
		return ''
	}
	const bundle = clean.indexOf('.app/')
	if (bundle >= 0) {
		return lastComponent(clean.slice(0, bundle))
	}
	return lastComponent(clean)
})

// One group per application; configured applications are listed even
// without connections. Busiest first, then by name.
export function groupByApp(
	view: Pick<ConnectionsView, 'active' | 'closed'>,
	policies: Readonly<Record<string, string>>,
	compare: (a: string, b: string) => number,
): AppGroup[] {
	const groups = new Map<string, AppGroup>()
	const groupOf = (app: string) => {
		let group = groups.get(app)
		if (!group) {
			group = { app, exe: '', path: '', rows: [], download: 0, upload: 0, downloadSpeed: 0, uploadSpeed: 0 }
			groups.set(app, group)
		}
		return group
	}
	const notePath = (group: AppGroup, path: string) => {
		const clean = cleanPath(path)
		if (group.path === '' && clean !== '') {
			group.path = path
			group.exe = lastComponent(clean)
		}
	}
	for (const [app, policy] of Object.entries(policies)) {
		if (app !== '' && policy !== 'inherit') {
			groupOf(app)
		}
	}
	// Thousands of connections come from a few dozen paths: each path is
	// resolved to its group once per call (a repeated path would note
	// nothing new), leaving one lookup per row.
	const byPath = new Map<string, AppGroup>()
	for (const row of view.active) {
		const path = row.metadata.processPath ?? ''
		let group = byPath.get(path)
		if (!group) {
			group = groupOf(appName(path))
			notePath(group, path)
			byPath.set(path, group)
		}
		group.rows.push(row)
		group.download += row.download
		group.upload += row.upload
		group.downloadSpeed += row.downloadSpeed
		group.uploadSpeed += row.uploadSpeed
	}
	for (const row of view.closed) {
		const path = row.metadata.processPath ?? ''
		const group = groups.get(appName(path))
		if (group) {
			notePath(group, path)
		}
	}
	return [...groups.values()].sort((a, b) =>
		b.downloadSpeed - a.downloadSpeed || b.download - a.download || compare(a.app, b.app))
}

function addressText(address: string, port: string | number | undefined): string {
	const shown = address.includes(':') && !address.startsWith('[') ? `[${address}]` : address
	return port !== undefined && port !== '' && port !== 0 && port !== '0' ? `${shown}:${port}` : shown
}

export function hostText(metadata: ConnectionMetadata): string {
	const address = metadata.host || metadata.destinationIP || ''
	return address === '' ? '—' : addressText(address, metadata.destinationPort)
}

export function endpointText(address: string | undefined, port: string | number | undefined): string {
	return address ? addressText(address, port) : '—'
}

// The tag of the selector the configuration builder routes the picked node
// through.
const CLIENT_SELECTOR = 'select'

// The outbounds a connection went through, as the user knows them. The
// client's own selector ("select") that holds the picked node is no group
// a user sees anywhere: the node it chose stands for it.
export function chainText(chains: readonly string[], names: Readonly<Record<string, string>>): string {
	const shown = chains.length > 1 ? chains.filter(tag => tag !== CLIENT_SELECTOR) : chains
	return shown.length === 0 ? '—' : shown.map(tag => names[tag] ?? neutraliseShownText(tag)).join(' / ')
}

// The selected connection after a new read: gone with a new session; else
// the fresh row of the same id, or the old one standing still.
export function carrySelection(
	selected: { session: number, row: ConnectionRow } | null,
	view: ConnectionsView,
): { session: number, row: ConnectionRow } | null {
	if (!selected || selected.session !== view.session) {
		return null
	}
	const fresh = view.active.find(row => row.id === selected.row.id) ?? view.closed.find(row => row.id === selected.row.id)
	return { session: selected.session, row: fresh ?? { ...selected.row, uploadSpeed: 0, downloadSpeed: 0 } }
}
