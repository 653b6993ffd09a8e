import type { UnlistenFn } from './hostClient'
import type { BridgeImpl } from './types'

// Delivers the first value at once, then at most one value per interval,
// always the newest; the last value of a burst is delivered when its
// interval ends, never lost.
export interface Throttle<T> {
	push(value: T): void
	// Drops the pending value and any timer.
	cancel(): void
}

export function createThrottle<T>(
	intervalMs: number,
	deliver: (value: T) => void,
	now: () => number = Date.now,
): Throttle<T> {
	// -Infinity rather than 0, so that the first value goes out at once
	// whatever the clock's origin.
	let lastDelivery = Number.NEGATIVE_INFINITY
	let pending: { value: T } | null = null
	let timer: ReturnType<typeof setTimeout> | null = null

	function clearTimer(): void {
		if (timer !== null) {
			clearTimeout(timer)
			timer = null
		}
	}

	function flush(): void {
		if (pending === null) {
			return
		}
		const { value } = pending
		pending = null
		lastDelivery = now()
		deliver(value)
	}

	return {
		push(value) {
			pending = { value }
			const elapsed = now() - lastDelivery
			if (elapsed >= intervalMs) {
				clearTimer()
				flush()
			} else if (timer === null) {
				timer = setTimeout(() => {
					timer = null
					flush()
				}, intervalMs - elapsed)
			}
		},
		cancel() {
			clearTimer()
			pending = null
		},
	}
}

// Listens to `event` through `impl` with a throttled handler. The returned
// unlisten function cancels the throttle before it unlistens the event.
export async function listenThrottled<T>(
	impl: BridgeImpl,
	event: string,
	intervalMs: number,
	handler: (payload: T) => void,
): Promise<UnlistenFn> {
	const throttle = createThrottle<T>(intervalMs, handler)
	let unlisten: UnlistenFn
	try {
		unlisten = await impl.listen<T>(event, payload => throttle.push(payload))
	} catch (error) {
		throttle.cancel()
		throw error
	}
	return () => {
		throttle.cancel()
		unlisten()
	}
}
