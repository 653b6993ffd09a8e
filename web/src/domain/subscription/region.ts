// The two-letter region badge of a node, from its region and its name.
//
// One table serves every way a provider names a region: the flag emoji
// (two regional indicator letters, the ISO 3166 code), the country's name in
// English or Chinese, its best-known server cities, and short tokens such as
// "hk" or "usa" standing as a word of their own. A flag wins over words, so
// "🇯🇵 Tokyo via HK" is JP.

interface Region {
	// The badge shown; the ISO code except where providers say otherwise (UK).
	badge: string
	// ISO 3166-1 alpha-2, lower case, as the flag's letters spell it.
	iso: string
	// Matched anywhere in the lower-cased text.
	words: string[]
	// Matched as whole words only (not inside "xhkx" or "sgp1x").
	tokens: string[]
}

const TABLE: Region[] = [
	{ badge: 'HK', iso: 'hk', words: ['香港', 'hong kong', 'hongkong'], tokens: ['hk', 'hkg'] },
	{ badge: 'JP', iso: 'jp', words: ['日本', '东京', '大阪', 'japan', 'tokyo', 'osaka'], tokens: ['jp', 'jpn'] },
	{
		badge: 'US', iso: 'us',
		words: ['美国', '洛杉矶', '硅谷', 'united states', 'los angeles', 'san jose', 'silicon valley', 'seattle', 'new york', 'chicago', 'dallas', 'miami', 'ashburn'],
		tokens: ['us', 'usa', 'lax', 'sjc', 'nyc'],
	},
	{ badge: 'SG', iso: 'sg', words: ['新加坡', '狮城', 'singapore'], tokens: ['sg', 'sgp'] },
	{ badge: 'TW', iso: 'tw', words: ['台湾', '台北', 'taiwan', 'taipei'], tokens: ['tw', 'twn'] },
	{ badge: 'KR', iso: 'kr', words: ['韩国', '首尔', 'korea', 'seoul'], tokens: ['kr', 'kor'] },
	{ badge: 'UK', iso: 'gb', words: ['英国', '伦敦', 'united kingdom', 'britain', 'london'], tokens: ['uk', 'gb', 'gbr'] },
	{ badge: 'DE', iso: 'de', words: ['德国', '法兰克福', 'germany', 'frankfurt', 'berlin'], tokens: ['de', 'deu'] },
	{ badge: 'FR', iso: 'fr', words: ['法国', '巴黎', 'france', 'paris'], tokens: ['fr', 'fra'] },
	{ badge: 'NL', iso: 'nl', words: ['荷兰', 'netherlands', 'amsterdam'], tokens: ['nl', 'nld'] },
	{ badge: 'CA', iso: 'ca', words: ['加拿大', 'canada', 'toronto', 'vancouver', 'montreal'], tokens: ['ca', 'can'] },
	{ badge: 'AU', iso: 'au', words: ['澳大利亚', '澳洲', 'australia', 'sydney', 'melbourne'], tokens: ['au', 'aus'] },
	{ badge: 'IN', iso: 'in', words: ['印度', 'india', 'mumbai'], tokens: ['ind'] },
	{ badge: 'RU', iso: 'ru', words: ['俄罗斯', 'russia', 'moscow'], tokens: ['ru', 'rus'] },
	{ badge: 'TR', iso: 'tr', words: ['土耳其', 'turkey', 'türkiye', 'istanbul'], tokens: ['tr', 'tur'] },
	{ badge: 'MY', iso: 'my', words: ['马来西亚', 'malaysia', 'kuala lumpur'], tokens: ['mys'] },
	{ badge: 'TH', iso: 'th', words: ['泰国', 'thailand', 'bangkok'], tokens: ['tha'] },
	{ badge: 'VN', iso: 'vn', words: ['越南', 'vietnam', 'viet nam', 'hanoi'], tokens: ['vn', 'vnm'] },
	{ badge: 'PH', iso: 'ph', words: ['菲律宾', 'philippines', 'manila'], tokens: ['ph', 'phl'] },
	{ badge: 'ID', iso: 'id', words: ['印尼', '印度尼西亚', 'indonesia', 'jakarta'], tokens: ['idn'] },
	{ badge: 'AE', iso: 'ae', words: ['阿联酋', '迪拜', 'emirates', 'dubai'], tokens: ['ae', 'uae'] },
	{ badge: 'BR', iso: 'br', words: ['巴西', 'brazil', 'são paulo', 'sao paulo'], tokens: ['br', 'bra'] },
	{ badge: 'AR', iso: 'ar', words: ['阿根廷', 'argentina', 'buenos aires'], tokens: ['arg'] },
	{ badge: 'IT', iso: 'it', words: ['意大利', 'italy', 'milan'], tokens: ['ita'] },
	{ badge: 'ES', iso: 'es', words: ['西班牙', 'spain', 'madrid'], tokens: ['esp'] },
	{ badge: 'CH', iso: 'ch', words: ['瑞士', 'switzerland', 'zurich'], tokens: ['che'] },
	{ badge: 'SE', iso: 'se', words: ['瑞典', 'sweden', 'stockholm'], tokens: ['swe'] },
	{ badge: 'PL', iso: 'pl', words: ['波兰', 'poland', 'warsaw'], tokens: ['pol'] },
	{ badge: 'UA', iso: 'ua', words: ['乌克兰', 'ukraine', 'kyiv'], tokens: ['ua', 'ukr'] },
	{ badge: 'IE', iso: 'ie', words: ['爱尔兰', 'ireland', 'dublin'], tokens: ['irl'] },
	{ badge: 'MO', iso: 'mo', words: ['澳门', 'macau', 'macao'], tokens: ['mac'] },
]

const BY_ISO = new Map(TABLE.map(region => [region.iso, region]))

const MATCHERS = TABLE.map(region => ({
	badge: region.badge,
	words: region.words,
	token: new RegExp(`(?<![a-z])(?:${region.tokens.join('|')})(?![a-z])`),
}))

// Two regional indicator symbols (U+1F1E6 'A' … U+1F1FF 'Z').
const FLAG = /([\u{1F1E6}-\u{1F1FF}])([\u{1F1E6}-\u{1F1FF}])/u
const INDICATOR_A = 0x1F1E6

// The ISO code a flag emoji in `text` spells (lower case), or ''.
export function flagCountry(text: string): string {
	const match = FLAG.exec(text)
	if (!match) {
		return ''
	}
	const letter = (symbol: string) => String.fromCharCode(0x61 + (symbol.codePointAt(0) as number) - INDICATOR_A)
	return letter(match[1] as string) + letter(match[2] as string)
}

export function regionCode(...texts: Array<string | null | undefined>): string {
	for (const text of texts) {
		const flag = flagCountry(text ?? '')
		if (flag) {
			return BY_ISO.get(flag)?.badge ?? flag.toUpperCase()
		}
	}
	for (const text of texts) {
		const lower = (text ?? '').toLowerCase()
		for (const { badge, words, token } of MATCHERS) {
			if (words.some(word => lower.includes(word)) || token.test(lower)) {
				return badge
			}
		}
	}
	return ''
}

const BY_BADGE = new Map(TABLE.map(region => [region.badge, region]))

// What a search for a node's region finds, lower-cased: the badge, the
// country's names and cities of the table, its short tokens, and the
// country's name in the interface language (so that "Deutschland" finds DE).
export function regionSearchText(badge: string, locale: string): string {
	const region = BY_BADGE.get(badge)
	if (region === undefined) {
		return badge.toLowerCase()
	}
	let localName = ''
	try {
		localName = new Intl.DisplayNames([locale], { type: 'region' }).of(region.iso.toUpperCase()) ?? ''
	} catch {
		// An engine without region names: the table's words remain.
	}
	return [badge, ...region.words, ...region.tokens, localName].join(' ').toLowerCase()
}
