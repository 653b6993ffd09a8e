import { describe, expect, it } from 'vitest'

import { type ConnectionRow, type ConnectionsView, EMPTY_VIEW } from './apps'
import { type ConnectionsAnswer, mergeConnectionsAnswer, viewMark } from './viewMerge'

function row(id: string, download: number, downloadSpeed = 0): ConnectionRow {
	return {
		id, metadata: { host: `${id}.example.test`, processPath: '/usr/bin/curl' }, upload: 1, download, chains: ['direct'],
		uploadSpeed: 0, downloadSpeed,
	}
}

const HELD: ConnectionsView = {
	session: 3, revision: 10, running: true, uploadTotal: 5, downloadTotal: 50,
	active: [row('a', 100, 5), row('b', 200)],
	closed: [row('z', 9)],
}

function answer(active: ConnectionsAnswer['active'], closed: ConnectionsAnswer['closed']): ConnectionsAnswer {
	return { session: 3, revision: 12, running: true, uploadTotal: 6, downloadTotal: 60, active, closed }
}

describe('merging a connections answer into the held view', () => {
	it('takes whole rows as they are, and the totals and revision of the answer', () => {
		const fresh = row('c', 1)
		const merged = mergeConnectionsAnswer(EMPTY_VIEW, answer([fresh], []))
		expect(merged).toEqual({ ...answer([fresh], []), active: [fresh] })
		expect(merged?.active[0]).toBe(fresh)
	})

	it('fills short rows from the held ones: new numbers, the rest kept; unchanged rows keep their object', () => {
		const merged = mergeConnectionsAnswer(HELD, answer([row('c', 1), 'b', ['a', 2, 180, 3, 80]], ['z', row('y', 4)]))!
		expect(merged.active.map(item => [item.id, item.upload, item.download, item.uploadSpeed, item.downloadSpeed]))
			.toEqual([['c', 1, 1, 0, 0], ['b', 1, 200, 0, 0], ['a', 2, 180, 3, 80]])
		expect(merged.active[1]).toBe(HELD.active[1])
		// Sent as numbers, but the same numbers: the same object.
		expect(mergeConnectionsAnswer(HELD, answer([['a', 1, 100, 0, 5]], []))!.active[0]).toBe(HELD.active[0])
		expect(merged.active[2]).not.toBe(HELD.active[0])
		expect(merged.active[2]!.metadata).toBe(HELD.active[0]!.metadata)
		expect(merged.closed.map(item => item.id)).toEqual(['z', 'y'])
		expect(merged.closed[0]).toBe(HELD.closed[0])
		expect([merged.revision, merged.downloadTotal]).toEqual([12, 60])
	})

	it.each([
		['an active row the page does not hold', answer([['q', 1, 1, 0, 0]], [])],
		['an unchanged active row the page does not hold', answer(['q'], [])],
		['an unchanged active row the page holds as closed', answer(['z'], [])],
		['a closed id the page does not hold', answer([], ['q'])],
		['a closed id of a row the page holds as active', answer([], ['a'])],
	])('answers null for %s', (_name, reply) => {
		expect(mergeConnectionsAnswer(HELD, reply)).toBeNull()
	})

	it('marks a view with a revision of a running session only', () => {
		expect(viewMark(HELD)).toEqual({ session: 3, revision: 10 })
		expect(viewMark(EMPTY_VIEW)).toBeUndefined()
		expect(viewMark({ ...HELD, revision: undefined })).toBeUndefined()
	})
})
