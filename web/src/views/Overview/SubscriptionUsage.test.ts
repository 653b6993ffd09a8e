import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { formatDateTime } from '@/domain/datetime'
import type { SubscriptionUsage as Usage } from '@/domain/subscription/userinfo'
import { useSubscriptionsStore } from '@/stores/subscriptions'
import { useUiStore } from '@/stores/ui'
import SubscriptionUsage from './SubscriptionUsage.vue'

const GIB = 1024 ** 3
const EXPIRE = 1_893_456_000 // 2030-01-01T00:00:00Z

function active(usage: Usage | undefined, name = 'Everyday'): void {
	const subscriptions = useSubscriptionsStore()
	subscriptions.$patch({ externalProfiles: [{
		id: 'sub-1', name, url: 'https://sub.example/a', raw: '{}', sourceRaw: '', updatedAt: '2026-01-01T00:00:00.000Z',
		...(usage ? { usage } : {}),
	}] })
	subscriptions.$patch({ activeExternalId: 'sub-1' })
	subscriptions.$patch({ profileKind: 'external' })
	subscriptions.$patch({ rawProfile: '{}' })
}

function shown(panel: ReturnType<typeof mount>) {
	return {
		remaining: panel.findAll('#usage-remaining > *').map(part => part.text()).join(' '),
		caption: panel.get('#usage-caption').text(),
		percent: panel.get('[role="progressbar"]').attributes('aria-valuenow'),
		used: panel.find('#usage-used').exists() ? panel.get('#usage-used').text() : '',
		footer: panel.find('#usage-footer').exists() ? panel.get('#usage-footer').text() : '',
	}
}

describe('overview subscription usage', () => {
	beforeEach(() => setActivePinia(createPinia()))

	it('shows the remaining amount, the used share and the expiry of the active subscription', () => {
		active({ upload: GIB, download: 2 * GIB, total: 10 * GIB, expire: EXPIRE })
		const panel = mount(SubscriptionUsage)
		const expires = formatDateTime(EXPIRE * 1000, 'en', 'date')
		expect(shown(panel)).toEqual({
			remaining: '7.0 GB',
			caption: 'Remaining traffic',
			percent: '30',
			used: 'Used 3.0 GB / 10.0 GB',
			footer: `Everyday · Expires ${expires}`,
		})
		expect(panel.get('.usage__foot').attributes('title')).toBe(`Everyday · Expires ${expires}`)
	})

	it.each([
		['a record without total', { upload: 1024, download: 1024 }, '', {
			remaining: '—', caption: 'Usage is managed by your provider', percent: '0', used: 'Used 2.0 KB / Not provided', footer: 'Everyday',
		}],
		['no usage record', undefined, '', {
			remaining: '—', caption: 'Usage is managed by your provider', percent: '0', used: '', footer: 'Everyday',
		}],
		['a name that is a message key stays the name', undefined, 'overview.connect', {
			remaining: '—', caption: 'Usage is managed by your provider', percent: '0', used: '', footer: 'overview.connect',
		}],
	])('%s', (_, usage, name, expected) => {
		active(usage, name || 'Everyday')
		expect(shown(mount(SubscriptionUsage))).toEqual(expected)
	})

	it('with no subscription imported shows the dash and says so', () => {
		expect(shown(mount(SubscriptionUsage))).toEqual({
			remaining: '—', caption: 'No active subscription', percent: '0', used: '', footer: '',
		})
	})

	it('the manage link opens the subscriptions page', async () => {
		const panel = mount(SubscriptionUsage)
		await panel.get('.usage__link').trigger('click')
		expect(useUiStore().tab).toBe('sub')
	})
})
