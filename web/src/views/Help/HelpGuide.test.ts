import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { useI18nStore } from '@/stores/i18n'
import HelpGuide from './HelpGuide.vue'

const articles = (page: ReturnType<typeof mount>) => page.findAll('details').map(item => item.attributes('data-article'))
const pressed = (page: ReturnType<typeof mount>) => page.findAll('.help__topic').filter(item => item.attributes('aria-pressed') === 'true').map(item => item.text())

describe('help guide', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('shows the twelve articles closed, in order, with the topics in order of first appearance', () => {
		const page = mount(HelpGuide, { props: { locale: 'en' } })
		expect(articles(page)).toEqual(['webrtc', 'runtime-logs', 'start', 'refresh', 'latency', 'mode', 'tun', 'routes', 'connections', 'network', 'notices', 'privacy'])
		expect(page.findAll('details').every(item => item.attributes('open') === undefined)).toBe(true)
		expect(page.findAll('.help__topic').map(item => item.text())).toEqual(['All', 'Connection & TUN', 'Settings & privacy', 'Subscriptions & nodes'])
		expect(pressed(page)).toEqual(['All'])
		expect(page.get('.help__count').text()).toBe('12 articles')
	})

	it('takes the search text on key release as well as on input', async () => {
		const page = mount(HelpGuide, { props: { locale: 'en' } })
		const field = page.get('input')
		;(field.element as HTMLInputElement).value = 'TUN'
		await field.trigger('keyup')
		expect(articles(page)).toEqual(['webrtc', 'runtime-logs', 'mode', 'tun'])
		await field.setValue('how do i get connected')
		expect(articles(page)).toEqual(['start'])
		expect(page.get('.help__count').text()).toBe('1 article')
	})

	it('a topic and a search text matching none of its articles count zero and say so', async () => {
		const page = mount(HelpGuide, { props: { locale: 'en' } })
		await page.findAll('.help__topic').find(item => item.text() === 'Subscriptions & nodes')!.trigger('click')
		expect(articles(page)).toEqual(['start', 'refresh', 'latency'])
		expect(pressed(page)).toEqual(['Subscriptions & nodes'])
		await page.get('input').setValue('pkexec')
		expect(articles(page)).toEqual([])
		expect(page.get('.help__count').text()).toBe('0 articles No matching articles')
	})

	it('a change of language shows the Chinese texts and resets the search and the topic', async () => {
		const page = mount(HelpGuide, { props: { locale: 'en' } })
		await page.findAll('.help__topic')[2].trigger('click')
		await page.get('input').setValue('log')
		await page.setProps({ locale: 'zh-CN' })
		expect((page.get('input').element as HTMLInputElement).value).toBe('')
		expect(articles(page)).toHaveLength(12)
		expect(page.findAll('.help__topic').map(item => item.text()).slice(1)).toEqual(['连接与 TUN', '设置与隐私', '订阅与节点'])
		expect(pressed(page)).toEqual(['All'])
		expect(page.get('summary').text()).toBe('WebRTC 检测显示本地 IP 怎么办？')
	})

	it('a language without articles of its own reads the English ones', async () => {
		const page = mount(HelpGuide, { props: { locale: 'zh-CN' } })
		await page.setProps({ locale: 'de' })
		expect(page.findAll('.help__topic').map(item => item.text()).slice(1)).toEqual(['Connection & TUN', 'Settings & privacy', 'Subscriptions & nodes'])
		expect(page.get('summary').text()).toBe('Why does WebRTC show my local public IP?')
	})

	it('the English articles\' topics are named in the interface language', async () => {
		const i18n = useI18nStore()
		i18n.setLocale('de')
		await i18n.ready()
		const page = mount(HelpGuide, { props: { locale: 'de' } })
		expect(page.findAll('.help__topic').map(item => item.text())).toEqual(['Alle', 'Verbindung & TUN', 'Einstellungen & Datenschutz', 'Abos & Knoten'])
		await page.findAll('.help__topic')[3].trigger('click')
		expect(articles(page)).toEqual(['start', 'refresh', 'latency'])
		expect(page.get('summary').text()).toBe('How do I get connected?')
	})

	it('opens an article into its paragraphs and goes back on request', async () => {
		useI18nStore()
		const page = mount(HelpGuide, { props: { locale: 'en' } })
		const tun = page.get('details[data-article="tun"]')
		expect(tun.findAll('p')).toHaveLength(2)
		expect(tun.text()).toContain('pkexec')
		await page.get('.help__back').trigger('click')
		expect(page.emitted('back')).toHaveLength(1)
	})
})
