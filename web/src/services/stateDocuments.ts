import type { UnlistenFn } from '@/bridge/host'
import type { StateRevisions } from '@/bridge/types'

// The documents the native side owns and more than one page shows: the
// subscriptions (the list and the active one), the stored profile, the
// client settings, the user's rule sets and the network settings. Every
// change of one is announced to every page with the document's new
// revision, and this page reads the document again on it: what it shows is
// what every page shows, and a reload or a late page reads the same.
//
// The revision of each document this page shows is kept here. A change the
// page makes names it as its basis; the native side refuses one made on a
// revision another page has replaced since, and the page then catches up
// (`catchUp`) before anything else is asked of it.

export type StateDocument = keyof StateRevisions

export const STATE_EVENTS: Readonly<Record<StateDocument, string>> = {
	subscriptions: 'state://subscriptions',
	profile: 'state://profile',
	settings: 'state://settings',
	ruleSets: 'state://rule-sets',
	network: 'state://network',
}

// An event's payload: the new revision and what the owner adds to it.
export interface StateAnnouncement {
	revision: number
	[member: string]: unknown
}

export interface DocumentReader {
	// Reads the document again and shows it; `announcement` is the event
	// that asked for it, null for a catch-up.
	read(announcement: StateAnnouncement | null): Promise<void>
	// False while this page's own change of what the document feeds runs:
	// the read waits for `resumeReads`.
	ready?(): boolean
}

export interface StateSource {
	listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>
	revisions(): Promise<StateRevisions>
}

interface Wanted {
	revision: number
	announcement: StateAnnouncement | null
}

interface Followed {
	reader: DocumentReader
	wanted: Wanted | null
	reading: boolean
}

const shown = new Map<StateDocument, number>()
const followed = new Map<StateDocument, Followed>()
let source: StateSource | null = null

// The revision of `document` this page shows; undefined before it read one.
export function shownRevision(document: StateDocument): number | undefined {
	return shown.get(document)
}

// The page shows `revision` of `document` (its own change's answer, or a
// read): an older one never replaces a newer.
export function noteRevision(document: StateDocument, revision: number): void {
	if (Number.isInteger(revision) && revision > (shown.get(document) ?? -1)) {
		shown.set(document, revision)
	}
}

function isAnnouncement(payload: unknown): payload is StateAnnouncement {
	return typeof payload === 'object' && payload !== null && Number.isInteger((payload as StateAnnouncement).revision)
}

async function pump(document: StateDocument): Promise<void> {
	const entry = followed.get(document)
	if (!entry || entry.reading || entry.wanted === null || (entry.reader.ready && !entry.reader.ready())) {
		return
	}
	const wanted = entry.wanted
	entry.wanted = null
	entry.reading = true
	try {
		await entry.reader.read(wanted.announcement)
		noteRevision(document, wanted.revision)
	} catch {
		// The page keeps what it showed; the next announcement reads again.
	} finally {
		entry.reading = false
		void pump(document)
	}
}

function want(document: StateDocument, wanted: Wanted): void {
	const entry = followed.get(document)
	if (!entry || wanted.revision <= (shown.get(document) ?? -1)) {
		return
	}
	// A later announcement carries what the owner says of the latest change.
	if (entry.wanted === null || wanted.revision >= entry.wanted.revision) {
		entry.wanted = wanted
	}
	void pump(document)
}

// Follows the documents `readers` names: listens to their events first,
// then notes the revisions they stand at, so that no change between the two
// is missed (the caller reads the documents themselves after this).
export async function followState(from: StateSource, readers: Partial<Record<StateDocument, DocumentReader>>): Promise<UnlistenFn[]> {
	source = from
	const unlisteners: UnlistenFn[] = []
	for (const [name, reader] of Object.entries(readers) as Array<[StateDocument, DocumentReader]>) {
		followed.set(name, { reader, wanted: null, reading: false })
		unlisteners.push(await from.listen(STATE_EVENTS[name], payload => {
			if (isAnnouncement(payload)) {
				want(name, { revision: payload.revision, announcement: payload })
			}
		}))
	}
	const revisions = await from.revisions()
	for (const name of followed.keys()) {
		noteRevision(name, revisions[name])
	}
	return unlisteners
}

// Reads every followed document that moved past what this page shows: the
// page learnt that it is behind (a refused change), or may have missed an
// announcement.
export async function catchUp(): Promise<void> {
	if (source === null) {
		return
	}
	const revisions = await source.revisions()
	for (const name of followed.keys()) {
		want(name, { revision: revisions[name], announcement: null })
	}
}

// The page's own change is over: reads that waited for it may run.
export function resumeReads(): void {
	for (const name of followed.keys()) {
		void pump(name)
	}
}

// The page goes (or a test starts afresh): nothing is followed any more.
export function stopFollowingState(): void {
	followed.clear()
	shown.clear()
	source = null
}
