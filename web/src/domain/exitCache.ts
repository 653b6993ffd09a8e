// Exit lookups by network key (proxy or direct, node, automatic choice,
// route): at most one request in flight per key, the last good answer of
// up to 16 keys kept for a return to the page.

export const EXIT_CACHE_LIMIT = 16
export const STALE_EXIT = 'native.networkChangedRecheckExit'

export class ExitCache<T> {
	private results = new Map<string, T>()
	private running = new Map<string, Promise<T>>()

	cached(key: string): T | undefined {
		return this.results.get(key)
	}

	// Joins the running request of `key` or starts one; `stillValid` is asked
	// when the answer arrives, and a request dropped meanwhile fails too.
	fetch(key: string, start: () => Promise<T>, stillValid: (answer: T) => boolean): Promise<T> {
		const running = this.running.get(key)
		if (running) {
			return running
		}
		const request: Promise<T> = start().then(answer => {
			const current = this.running.get(key) === request
			if (current) {
				this.running.delete(key)
			}
			if (!current || !stillValid(answer)) {
				throw new Error(STALE_EXIT)
			}
			this.results.delete(key)
			this.results.set(key, answer)
			while (this.results.size > EXIT_CACHE_LIMIT) {
				this.results.delete(this.results.keys().next().value as string)
			}
			return answer
		}, error => {
			if (this.running.get(key) === request) {
				this.running.delete(key)
			}
			throw error
		})
		this.running.set(key, request)
		return request
	}

	drop(key: string): void {
		this.running.delete(key)
	}
}
