// Size and count limits of one subscription import.

export const MiB = 1024 * 1024
export const MAX_SUBSCRIPTION_BYTES = 2 * MiB
// A converted profile carries its rule providers' lists; the stored
// configuration (8 MiB) must still take the user's rule sets (1.75 MiB) and
// the built-in routing beside it.
export const MAX_PROFILE_BYTES = 6 * MiB
// A proxy provider's nodes join the profile as a subscription's would.
export const MAX_PROVIDER_BYTES = 2 * MiB
// The largest body the native side downloads for any provider.
export const MAX_PROVIDER_DOWNLOAD_BYTES = 16 * MiB
// Rule lists in wide use are larger than a subscription may be, but a list
// whose text alone is larger than the profile it goes into cannot be used
// whatever it holds: it is refused by its size, unread (an "mrs" list by
// its decoded text).
export const MAX_RULE_PROVIDER_BYTES = MAX_PROFILE_BYTES
export const MAX_PROVIDERS_TOTAL_BYTES = 32 * MiB
export const MAX_PROVIDERS_PER_MAP = 32
export const MAX_PROVIDER_RULES = 100_000
// A domain or address list of more entries than this reaches the core as
// one rule set of its own instead of one rule line per entry: the published
// lists run to a hundred thousand lines, far past what the expansion takes.
export const MAX_EXPANDED_LIST_ENTRIES = 1_000
export const MAX_SUB_RULES = 100_000
export const MAX_YAML_ALIASES = 50
export const MAX_GROUP_NESTING = 64
export const MAX_SUB_RULE_NESTING = 32
export const MAX_PROVIDER_INTERVAL = 604_800

const encoder = new TextEncoder()

export function utf8Length(text: string): number {
	return encoder.encode(text).length
}
