import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'

import { createTranslator, type Message, type MessageValues } from '@/domain/i18n/message'
import { isLocale, type Locale, loadedTable, loadTable, type Table } from '@/i18n/locales'
import { readOnlyState } from './readOnly'

// The current locale and the translation bound to it. Stores keep message
// keys; texts are made here, at display time.

export const useI18nStore = defineStore('i18n', () => {
	const locale = ref<Locale>('en')
	// The page loads its language's table before it mounts (`ready`).
	const table = shallowRef<Table>(loadedTable('en') ?? {})
	let loading = 0

	watch(locale, async value => {
		const run = ++loading
		const loaded = await loadTable(value)
		if (run === loading) {
			table.value = loaded
		}
	}, { immediate: true })

	const translator = computed(() => createTranslator(table.value, locale.value))

	// `t` for the front end's own keys, `tx` for texts from the native side or
	// a failure (a key, a message text or plain text): the same operation.
	function t(input: Message | null | undefined, values?: MessageValues): string {
		return translator.value.translate(input, values)
	}

	function setLocale(value: unknown): void {
		locale.value = isLocale(value) ? value : 'en'
	}

	// Resolves once the table of the current locale is in place.
	async function ready(): Promise<void> {
		table.value = await loadTable(locale.value)
	}

	return Object.assign(readOnlyState({ locale }), {
		t, tx: t, setLocale, ready, isKnownKey: (key: string) => translator.value.isKnownKey(key),
	})
}, {
	persist: {
		pick: ['locale'],
		restore: saved => isLocale(saved.locale) ? { locale: saved.locale } : {},
	},
})
