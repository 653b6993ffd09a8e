import type { Ref } from 'vue'

// A store's state as the store hands it out: typed read-only, so that a
// write from outside the store fails the type check and the store's own
// actions stay the only writers. (The refs themselves stay writable: the
// persistence plugin restores saved fields through `$patch`.)
export function readOnlyState<T extends Record<string, Ref>>(refs: T): { readonly [K in keyof T]: T[K] } {
	return refs
}
