// The widely used rule lists in the forms they are published in, for the
// profile fixtures/real-world/clash-rule-providers-published.yaml: a direct
// list of names as a payload, a proxy list of names and an address list as
// text with a comment line. The address list ends with 127.0.9.0/24, where a
// journey's second source listens.

export const PUBLISHED_SIZES = { direct: 120_000, proxy: 30_000, cncidr: 6_000 }
export const PUBLISHED_ADDRESS = '127.0.9.9'

// The list files by name; `label` replaces "published" in the names (the
// profile names "…-published.yaml" and so on).
export function publishedLists(sizes = PUBLISHED_SIZES, label = 'published') {
	const padded = (i, width) => String(i).padStart(width, '0')
	const direct = Array.from({ length: sizes.direct }, (_, i) => `  - '+.site${padded(i, 6)}.test'`)
	const proxy = Array.from({ length: sizes.proxy }, (_, i) => `+.far${padded(i, 5)}.test`)
	const cidr = Array.from({ length: sizes.cncidr - 1 }, (_, i) => `1.${i >> 8}.${i & 255}.0/24`)
	return {
		[`direct-list-${label}.yaml`]: `payload:\n${direct.join('\n')}\n`,
		[`proxy-list-${label}.txt`]: `# proxy list\n${proxy.join('\n')}\n`,
		[`cncidr-${label}.txt`]: `# address list\n${[...cidr, '127.0.9.0/24'].join('\n')}\n`,
	}
}
