import { useI18nStore } from '@/stores/i18n'

// The translation functions of the current locale for a component.
export function useT() {
	const i18n = useI18nStore()
	return { t: i18n.t, tx: i18n.tx }
}
