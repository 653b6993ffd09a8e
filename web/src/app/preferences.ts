import { failureText } from '@/domain/nativeError'
import { SettingRejected } from '@/domain/settings/rules'
import { isLocale, type Locale } from '@/i18n/locales'
import { loadClientSetting, saveClientSetting } from '@/services/clientSettings'
import { useI18nStore } from '@/stores/i18n'
import { showError } from './notices'

// The interface language: the client setting "locale" is the one every
// page shows (the page's own storage keeps a copy only so that its first
// paint is already in that language).

function acceptLocale(value: unknown): Locale {
	if (!isLocale(value)) {
		throw new SettingRejected()
	}
	return value
}

// The language the client settings name, shown here.
export async function reloadLocale(): Promise<void> {
	const stored = await loadClientSetting<Locale | null>('locale', null, acceptLocale)
	if (stored !== null && stored !== useI18nStore().locale) {
		useI18nStore().setLocale(stored)
	}
}

// At start: the stored language, or (the first start of a client that
// kept it in the page only) this page's, stored for every page.
export async function restoreLocale(): Promise<void> {
	const stored = await loadClientSetting<Locale | null>('locale', null, acceptLocale)
	if (stored === null) {
		await saveClientSetting('locale', useI18nStore().locale)
	} else if (stored !== useI18nStore().locale) {
		useI18nStore().setLocale(stored)
	}
}

// The user chose a language: this page shows it at once, every other page
// once it is stored.
export async function chooseLocale(locale: Locale): Promise<void> {
	const i18n = useI18nStore()
	const before = i18n.locale
	i18n.setLocale(locale)
	try {
		await saveClientSetting('locale', locale)
	} catch (error) {
		i18n.setLocale(before)
		showError(failureText(error, 'error.preferencesNotSaved'))
	}
}
