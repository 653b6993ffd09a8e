import { ref } from 'vue'

// The save of a subscription editor: one at a time, the store's refusal
// kept as the message key to show, `done` only after a good save.
export function useEditorSave(run: () => Promise<void>, done: () => void) {
	const saving = ref(false)
	const error = ref('')

	async function save(): Promise<void> {
		saving.value = true
		error.value = ''
		try {
			await run()
			done()
		} catch (failure) {
			error.value = failure instanceof Error ? failure.message : String(failure)
		} finally {
			saving.value = false
		}
	}

	return { saving, error, save }
}
