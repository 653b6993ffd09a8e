import { describe, expect, it } from 'vitest'

import type { PeerDevice, TrustedDevice } from '@/bridge/types'
import { deviceIcon, peerEntry, railGroups, shortFingerprint, trustChanged, withConversationRead, withUnreadText } from './rail'

function device(fingerprint: string, trusted: boolean, deviceType = 'desktop'): PeerDevice {
	return { alias: `dev-${fingerprint}`, fingerprint, address: `127.0.0.${fingerprint.length}`, port: 1, trusted, deviceType }
}

function paired(fingerprint: string): TrustedDevice {
	return { fingerprint, alias: `kept-${fingerprint}`, platform: '', autoAccept: false }
}

describe('device rail', () => {
	it.each([
		{
			name: 'paired in the trusted order; nearby without the paired ones',
			devices: [device('n1', false), device('p2', true), device('n2', false), device('p1', true)],
			trusted: [paired('p1'), paired('p2')],
			paired: ['p1:online', 'p2:online'],
			nearby: ['n1', 'n2'],
		},
		{
			name: 'a paired device not online is listed once, offline',
			devices: [device('n1', false)],
			trusted: [paired('p1')],
			paired: ['p1:offline'],
			nearby: ['n1'],
		},
		{
			name: 'marked trusted but not in the trusted list: in neither group',
			devices: [device('x', true)],
			trusted: [],
			paired: [],
			nearby: [],
		},
		{
			name: 'in the trusted list but the device list still says untrusted: paired only',
			devices: [device('p1', false)],
			trusted: [paired('p1')],
			paired: ['p1:online'],
			nearby: [],
		},
	])('$name', ({ devices, trusted, paired: expectedPaired, nearby }) => {
		const groups = railGroups(devices, trusted)
		expect(groups.paired.map(entry => `${entry.fingerprint}:${entry.online ? 'online' : 'offline'}`)).toEqual(expectedPaired)
		expect(groups.nearby.map(entry => entry.fingerprint)).toEqual(nearby)
	})

	it('a paired entry without a live device has the kept alias and the unknown icon', () => {
		const [entry] = railGroups([], [paired('p1')]).paired
		expect(entry).toMatchObject({ alias: 'kept-p1', online: false, address: null })
		expect(deviceIcon(entry.deviceType)).toBe('help')
	})

	it('the conversation partner is known from either list, else none', () => {
		expect(peerEntry('p1', [device('p1', true)], [])?.alias).toBe('dev-p1')
		expect(peerEntry('p1', [], [paired('p1')])?.alias).toBe('kept-p1')
		expect(peerEntry('zz', [device('p1', true)], [paired('p1')])).toBeNull()
		expect(peerEntry('', [device('', true)], [])).toBeNull()
	})

	it.each([
		['desktop', 'monitor'], ['laptop', 'laptop'], ['phone', 'smartphone'], ['mobile', 'smartphone'], ['tablet', 'tablet'],
		['server', 'server'], ['tv', 'tv'], ['unknown', 'help'], [null, 'help'], ['toaster', 'help'],
	])('device type %s has the %s icon', (type, icon) => {
		expect(deviceIcon(type)).toBe(icon)
	})

	it('shortens a fingerprint to 12 characters', () => {
		expect(shortFingerprint('ABCDEF0123456789')).toBe('ABCDEF012345…')
	})
})

describe('unread texts', () => {
	it('counts texts per device until its conversation is opened', () => {
		let unread = withUnreadText({}, 'A')
		unread = withUnreadText(withUnreadText(unread, 'A'), 'B')
		expect(unread).toEqual({ A: 2, B: 1 })
		expect(withConversationRead(unread, 'A')).toEqual({ B: 1 })
		expect(withConversationRead(unread, 'C')).toBe(unread)
		expect(withUnreadText(unread, '')).toBe(unread)
	})
})

describe('trust changes from the other side', () => {
	it('tells when the device list and the trusted list disagree', () => {
		const trustedB: TrustedDevice = { fingerprint: 'B', alias: 'B', platform: '', autoAccept: false }
		expect(trustChanged([device('B', true)], [trustedB])).toBe(false)
		expect(trustChanged([device('B', false)], [trustedB])).toBe(true)
		expect(trustChanged([device('C', true)], [trustedB])).toBe(true)
		expect(trustChanged([device('C', false)], [trustedB])).toBe(false)
	})
})
