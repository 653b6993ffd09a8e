// Ids of saved chains: "g", the time in base 36, and 4 random base-36
// characters, so that two chains saved in the same millisecond differ.

const DIGITS = '0123456789abcdefghijklmnopqrstuvwxyz'

export function randomId(now: number, random: (count: number) => Uint8Array = count => crypto.getRandomValues(new Uint8Array(count))): string {
	const suffix = Array.from(random(4), byte => DIGITS[byte % 36]).join('')
	return `g${now.toString(36)}${suffix}`
}

// Which saved chain the chain dialog opens with: the one equal to the
// applied chain; else the first saved one when no chain is applied; else none.
export function initialChainGroup<T extends { nodes: readonly string[] }>(groups: readonly T[], applied: readonly string[]): T | undefined {
	const same = groups.find(group => group.nodes.length === applied.length && group.nodes.every((id, i) => id === applied[i]))
	if (same) {
		return same
	}
	return applied.length === 0 ? groups[0] : undefined
}

// Moves the item at `from` to `to` (indices into the list before the move).
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
	if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) {
		return [...list]
	}
	const copy = [...list]
	const [item] = copy.splice(from, 1)
	copy.splice(to, 0, item as T)
	return copy
}

export type ChainRole = 'chain.node' | 'chain.entry' | 'chain.relay' | 'chain.exit'

export function chainRole(index: number, length: number): ChainRole {
	if (length === 1) {
		return 'chain.node'
	}
	return index === 0 ? 'chain.entry' : index === length - 1 ? 'chain.exit' : 'chain.relay'
}
