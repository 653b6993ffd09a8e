import { describe, expect, it } from 'vitest'

import { filterArticles, HELP_ARTICLES, helpLanguage, helpTopics } from './articles'

const ids = (list: { id: string }[]) => list.map(item => item.id)

describe('help articles', () => {
	it('every article has a title and a body in both languages, paragraph for paragraph', () => {
		for (const item of HELP_ARTICLES) {
			for (const text of [item.en, item.zh]) {
				expect(text.title.trim(), item.id).not.toBe('')
				expect(text.body.split('\n').every(paragraph => paragraph.trim() !== ''), item.id).toBe(true)
			}
			expect(item.zh.body.split('\n').length, item.id).toBe(item.en.body.split('\n').length)
		}
	})

	it('speaks of the Linux client, not of other systems', () => {
		const all = HELP_ARTICLES.map(item => `${item.en.body} ${item.zh.body}`).join(' ')
		expect(all).not.toMatch(/Windows|macOS|utun|PowerShell/)
		expect(all).toContain('pkexec')
		expect(all).toContain('GNOME')
		expect(all).toContain('.local/state/dev.velmora.client/logs')
	})

	it.each([
		['en', 'en'], ['zh-CN', 'zh'], ['ja', 'en'], ['ko', 'en'], ['de', 'en'], ['fr', 'en'], ['ru', 'en'],
	] as const)('locale %s reads the %s texts', (locale, language) => {
		expect(helpLanguage(locale)).toBe(language)
	})

	it.each([
		['all', 'tun', ['webrtc', 'runtime-logs', 'mode', 'tun']],
		['all', '  TuN ', ['webrtc', 'runtime-logs', 'mode', 'tun']],
		['all', '', ids([...HELP_ARTICLES])],
		['Connection & TUN', '', ['webrtc', 'mode', 'tun', 'routes', 'connections']],
		['Settings & privacy', 'tun', ['runtime-logs']],
		// The category is not searched.
		['all', 'privacy', []],
		['Subscriptions & nodes', 'kill switch', []],
	])('topic %s, search %j', (topic, search, expected) => {
		expect(ids(filterArticles('en', 'en', topic, search))).toEqual(expected)
	})

	it('searches the Chinese texts in the other locales', () => {
		expect(helpTopics('zh')).toEqual(['all', '连接与 TUN', '设置与隐私', '订阅与节点'])
		expect(ids(filterArticles('zh', 'ja', 'all', '快捷键'))).toEqual(['network'])
		expect(ids(filterArticles('zh', 'ja', '订阅与节点', 'WEBRTC'))).toEqual([])
	})
})
