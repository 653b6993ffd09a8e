import { cleanPath } from './apps'

// Application icons by process path: one fetch per key at a time, found
// icons kept until pushed out, a missing icon asked for again only after a
// minute. At most `limit` keys; the least recently used goes first.

export const ICON_LIMIT = 64
export const MISSING_ICON_MS = 60_000

export function iconKey(path: string): string {
	const clean = cleanPath(path)
	const bundle = clean.indexOf('.app/')
	return bundle >= 0 ? clean.slice(0, bundle + '.app'.length) : clean
}

interface Entry<T> {
	icon: T | null
	at: number
}

export class IconCache<T> {
	private entries = new Map<string, Entry<T>>()
	private pending = new Map<string, Promise<T | null>>()

	constructor(
		private readonly fetchIcon: (path: string) => Promise<T | null>,
		private readonly now: () => number = Date.now,
		private readonly limit = ICON_LIMIT,
	) {}

	get(path: string): Promise<T | null> {
		const key = iconKey(path)
		if (key === '') {
			return Promise.resolve(null)
		}
		const entry = this.entries.get(key)
		if (entry && (entry.icon !== null || this.now() - entry.at < MISSING_ICON_MS)) {
			this.entries.delete(key)
			this.entries.set(key, entry)
			return Promise.resolve(entry.icon)
		}
		const running = this.pending.get(key)
		if (running) {
			return running
		}
		const fetch = this.fetchIcon(path).catch(() => null).then(icon => {
			this.pending.delete(key)
			this.store(key, { icon, at: this.now() })
			return icon
		})
		this.pending.set(key, fetch)
		return fetch
	}

	private store(key: string, entry: Entry<T>): void {
		this.entries.delete(key)
		this.entries.set(key, entry)
		while (this.entries.size > this.limit) {
			const oldest = this.entries.keys().next().value as string
			this.entries.delete(oldest)
		}
	}
}
