// Run numbers: an operation takes one when it starts and, after every wait,
// writes its results only while the number is still the current one. A
// cancel or a newer start advances the number, so late answers of an old run
// are dropped without locks.

export class RunCounter {
	private current = 0

	begin(): number {
		return ++this.current
	}

	cancel(): void {
		this.current++
	}

	isCurrent(run: number): boolean {
		return run === this.current
	}
}

// Runs `work` over `items` with at most `width` calls in flight, the workers
// sharing one cursor in item order. A worker stops taking items once
// `keepGoing` answers false. Resolves when every worker has returned.
export async function runPool<T>(
	items: readonly T[],
	width: number,
	work: (item: T) => Promise<void>,
	keepGoing: () => boolean,
): Promise<void> {
	let cursor = 0
	const worker = async () => {
		while (keepGoing() && cursor < items.length) {
			const item = items[cursor++] as T
			await work(item)
		}
	}
	await Promise.all(Array.from({ length: Math.max(0, Math.min(width, items.length)) }, worker))
}
