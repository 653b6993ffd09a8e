import { createPinia } from 'pinia'
import { createApp } from 'vue'

import App from './App.vue'
import { unauthorised } from './bridge/host'
import NotAuthorised from './shell/NotAuthorised.vue'
import { persistPlugin } from './stores/persist'
import './styles/main.css'

// The main window is created hidden; the start-up sequence shows it once
// it is laid out (see the window store). A page the client will not answer
// gets only the page that says so.
const pinia = createPinia()
pinia.use(persistPlugin)
createApp(unauthorised ? NotAuthorised : App).use(pinia).mount('#app')
