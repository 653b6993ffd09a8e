import { createPinia } from 'pinia'
import { createApp } from 'vue'

import App from './App.vue'
import { unauthorised } from './bridge/host'
import NotAuthorised from './shell/NotAuthorised.vue'
import { useI18nStore } from './stores/i18n'
import { persistPlugin } from './stores/persist'
import './styles/main.css'

// The main window is created hidden; the start-up sequence shows it once
// it is laid out (see the window store). A page the client will not answer
// gets only the page that says so. The page mounts once the table of its
// language is in, so that its first paint is in that language.
const pinia = createPinia()
pinia.use(persistPlugin)
const app = createApp(unauthorised ? NotAuthorised : App).use(pinia)
void useI18nStore(pinia).ready()
	.catch(error => console.error('translation table unavailable', error))
	.finally(() => app.mount('#app'))
