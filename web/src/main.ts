import { createPinia } from 'pinia'
import { createApp } from 'vue'

import App from './App.vue'
import { currentWindow, isNative } from './bridge/host'
import './styles/main.css'

// The main window is created hidden; it is shown once the page has laid it
// out. A failed layout step must not keep the window hidden.
async function showMainWindow(): Promise<void> {
	const appWindow = currentWindow()
	try {
		await appWindow.setResizable(true)
		await appWindow.setSize(980, 760)
		await appWindow.setMinSize(900, 640)
	} catch (error) {
		console.warn('window layout failed', error)
	}
	await appWindow.show()
	await appWindow.setFocus()
}

const app = createApp(App)
app.use(createPinia())
app.mount('#app')

if (isNative) {
	showMainWindow().catch(error => console.error('cannot show the main window', error))
}
