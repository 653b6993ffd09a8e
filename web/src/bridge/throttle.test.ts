import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { createThrottle, listenThrottled } from './throttle'
import type { BridgeImpl } from './types'

describe('createThrottle', () => {
	beforeEach(() => {
		vi.useFakeTimers()
	})
	afterEach(() => {
		vi.useRealTimers()
	})

	it('delivers the first value at once and the newest at the end of the interval', () => {
		const seen: Array<[string, number]> = []
		const start = Date.now()
		const throttle = createThrottle<string>(100, value => seen.push([value, Date.now() - start]))

		throttle.push('first')
		vi.advanceTimersByTime(20)
		throttle.push('second')
		vi.advanceTimersByTime(20)
		throttle.push('third')
		vi.advanceTimersByTime(500)

		expect(seen).toEqual([['first', 0], ['third', 100]])
	})

	it('delivers at once again after a quiet interval', () => {
		const seen: string[] = []
		const throttle = createThrottle<string>(100, value => seen.push(value))
		throttle.push('a')
		vi.advanceTimersByTime(150)
		throttle.push('b')
		expect(seen).toEqual(['a', 'b'])
	})

	it('drops the pending value on cancel', () => {
		const seen: string[] = []
		const throttle = createThrottle<string>(100, value => seen.push(value))
		throttle.push('a')
		throttle.push('b')
		throttle.cancel()
		vi.advanceTimersByTime(500)
		expect(seen).toEqual(['a'])
	})
})

describe('listenThrottled', () => {
	it('cancels the throttle before unlistening', async () => {
		vi.useFakeTimers()
		try {
			let emit: (payload: number) => void = () => {}
			const unlisten = vi.fn()
			const impl: BridgeImpl = {
				kind: 'test',
				invoke: () => Promise.resolve(undefined as never),
				listen: <T>(_event: string, handler: (payload: T) => void) => {
					emit = handler as (payload: number) => void
					return Promise.resolve(unlisten)
				},
			}
			const seen: number[] = []
			const stop = await listenThrottled<number>(impl, 'probe://speed', 100, value => seen.push(value))
			emit(1)
			emit(2)
			stop()
			vi.advanceTimersByTime(500)
			expect(seen).toEqual([1])
			expect(unlisten).toHaveBeenCalledOnce()
		} finally {
			vi.useRealTimers()
		}
	})
})
