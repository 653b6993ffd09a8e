import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

import { tell } from './notices'
import { type BootstrapHooks, crashRecovery } from './startup'
import { useConnectionStateStore } from '@/stores/connectionState'
import { installFakeBridge } from '@/stores/testing/fakeBridge'

// What the page tells the user, per test.
vi.mock('./notices', async importOriginal => ({ ...await importOriginal<typeof import('./notices')>(), tell: vi.fn() }))

// The native answer to whether the last run ended in a crash, per test.
const takeCrashRecovery = vi.fn()

function deferred<T>(): { promise: Promise<T>, resolve(value: T): void, reject(error: unknown): void } {
	let resolve!: (value: T) => void
	let reject!: (error: unknown) => void
	const promise = new Promise<T>((yes, no) => {
		resolve = yes
		reject = no
	})
	return { promise, resolve, reject }
}

function recoveryHooks(): BootstrapHooks {
	return { reconcileConnectionError: vi.fn(async () => undefined) } as unknown as BootstrapHooks
}

describe('crash recovery at start-up', () => {
	beforeEach(() => {
		setActivePinia(createPinia())
		vi.mocked(tell).mockClear()
		takeCrashRecovery.mockReset()
		installFakeBridge({ take_crash_recovery: () => takeCrashRecovery() })
	})

	it('asking whether there is anything to recover leaves the core free for the user', async () => {
		const answer = deferred<boolean>()
		takeCrashRecovery.mockReturnValue(answer.promise)
		const connection = useConnectionStateStore()
		const done = crashRecovery(recoveryHooks())
		await vi.waitFor(() => expect(takeCrashRecovery).toHaveBeenCalled())
		expect(connection.busy).toBe(false)
		answer.resolve(false)
		await done
		expect(connection.busy).toBe(false)
		expect(tell).not.toHaveBeenCalled()
	})

	it('a recovery to do waits until what the user started is over, then takes the core', async () => {
		takeCrashRecovery.mockResolvedValue(true)
		const connection = useConnectionStateStore()
		connection.$patch({ busy: true }) // an import the user started
		let finished = false
		const done = crashRecovery(recoveryHooks()).then(() => {
			finished = true
		})
		await vi.waitFor(() => expect(takeCrashRecovery).toHaveBeenCalled())
		await Promise.resolve()
		expect(finished).toBe(false)
		expect(tell).not.toHaveBeenCalled()
		connection.$patch({ busy: false })
		await done
		// Nothing to restore from in this store: said so, and the core is free again.
		expect(tell).toHaveBeenLastCalledWith('recovery.profileUnavailable')
		expect(connection.busy).toBe(false)
	})

	it('a failed question goes to the connection error handling and holds nothing', async () => {
		takeCrashRecovery.mockRejectedValue('native.coreLockTimeout')
		const hooks = recoveryHooks()
		await crashRecovery(hooks)
		expect(hooks.reconcileConnectionError).toHaveBeenCalledWith('native.coreLockTimeout')
		expect(useConnectionStateStore().busy).toBe(false)
	})
})
