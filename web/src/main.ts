import { createPinia } from 'pinia'
import { createApp } from 'vue'

import App from './App.vue'
import { persistPlugin } from './stores/persist'
import './styles/main.css'

// The main window is created hidden; the start-up sequence shows it once
// it is laid out (see the window store).
const pinia = createPinia()
pinia.use(persistPlugin)
createApp(App).use(pinia).mount('#app')
