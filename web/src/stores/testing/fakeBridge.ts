import { vi } from 'vitest'

import { createFacade } from '@/bridge/facade'
import type { CommandArgs } from '@/bridge/protocol'
import type { BridgeImpl, ConnectionSnapshot, StateRevisions } from '@/bridge/types'
import { restoreKeptBodies } from '@/domain/subscription/keptBodies'
import { stateChanged } from '@/services/bridge'
import { installFacade } from './installedBridge'

// A scriptable bridge for store tests: each command answers from `handlers`
// (a function of the arguments), every call is recorded, and events can be
// pushed to the listeners. By default it keeps the native side's documents
// as the native side does: the subscriptions (the list's text and the
// active id) and every document's revision, counted at each change and
// answered by "state_revisions"; a change names no basis here, so none is
// refused (a test refuses by its own handler).

export type Handler = (args: CommandArgs) => unknown | Promise<unknown>

export interface FakeSubscriptions {
	data: string | null
	active: string | null
}

export interface FakeBridge {
	calls: Array<{ cmd: string, args: CommandArgs }>
	subscriptions: FakeSubscriptions
	revisions: StateRevisions
	handlers: Map<string, Handler>
	emit(event: string, payload: unknown): void
	names(): string[]
	listenerCount(event: string): number
}

export function snapshot(phase: ConnectionSnapshot['phase'], message = ''): ConnectionSnapshot {
	return { phase, message, logs: [] }
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
	const listeners = new Map<string, Set<(payload: unknown) => void>>()
	const subscriptions: FakeSubscriptions = { data: null, active: null }
	const revisions: StateRevisions = { subscriptions: 0, profile: 0, settings: 0, ruleSets: 0, network: 0 }
	const changed = (document: keyof StateRevisions) => ({ revision: ++revisions[document] })
	const fake: FakeBridge = {
		calls: [],
		subscriptions,
		revisions,
		handlers: new Map(Object.entries({
			connection_state: () => snapshot('IDLE'),
			read_logs: () => [],
			save_profile: () => changed('profile'),
			mirror_profile: () => changed('profile'),
			state_revisions: () => ({ ...revisions }),
			load_subscriptions: () => ({ revision: revisions.subscriptions, data: subscriptions.data, active: subscriptions.active }),
			activate_subscription: (args: CommandArgs) => {
				subscriptions.active = String(args.id)
				return changed('subscriptions')
			},
			inspect_proxy_port: () => null,
			connect: () => snapshot('CONNECTED'),
			disconnect: () => snapshot('IDLE'),
			set_connection_mode: () => null,
			proxy_diagnostics: () => 'native.systemProxyDisabled',
			validate_subscription: () => null,
			check_subscription_nodes: () => [],
			save_subscriptions: (args: CommandArgs) => {
				subscriptions.data = restoreKeptBodies(String(args.data), args.kept, subscriptions.data)
				return changed('subscriptions')
			},
			...handlers,
		})),
		emit(event, payload) {
			for (const listener of listeners.get(event) ?? []) {
				listener(payload)
			}
		},
		names() {
			return fake.calls.map(call => call.cmd)
		},
		listenerCount(event) {
			return listeners.get(event)?.size ?? 0
		},
	}
	const impl: BridgeImpl = {
		kind: 'fake',
		invoke: vi.fn(async <T>(cmd: string, args: CommandArgs = {}) => {
			fake.calls.push({ cmd, args })
			const handler = fake.handlers.get(cmd)
			if (!handler) {
				throw `Command ${cmd} not found`
			}
			return await handler(args) as T
		}) as BridgeImpl['invoke'],
		listen: async <T>(event: string, handler: (payload: T) => void) => {
			const set = listeners.get(event) ?? new Set()
			set.add(handler as (payload: unknown) => void)
			listeners.set(event, set)
			return () => set.delete(handler as (payload: unknown) => void)
		},
	}
	const facade = createFacade(impl, stateChanged)
	installFacade(facade)
	return fake
}
