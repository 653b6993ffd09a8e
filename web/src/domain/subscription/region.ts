// The two-letter region badge of a node, from its region and its name.

const TABLE: Array<[string, string[], string[]]> = [
	['HK', ['香港', 'hong kong', 'hongkong'], ['hk']],
	['JP', ['日本', 'japan'], ['jp']],
	['US', ['美国', 'united states'], ['us', 'usa']],
	['SG', ['新加坡', 'singapore'], ['sg']],
	['TW', ['台湾', 'taiwan'], ['tw']],
	['KR', ['韩国', 'korea'], ['kr']],
	['UK', ['英国', 'united kingdom'], ['uk', 'gb']],
	['DE', ['德国', 'germany'], ['de']],
]

const MATCHERS = TABLE.map(([code, words, tokens]) => ({
	code,
	words,
	token: new RegExp(`(?<![a-z])(?:${tokens.join('|')})(?![a-z])`),
}))

export function regionCode(...texts: Array<string | null | undefined>): string {
	for (const text of texts) {
		const lower = (text ?? '').toLowerCase()
		for (const { code, words, token } of MATCHERS) {
			if (words.some(word => lower.includes(word)) || token.test(lower)) {
				return code
			}
		}
	}
	return ''
}
