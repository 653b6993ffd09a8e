import { createApp } from 'vue'

import Speed from './Speed.vue'

createApp(Speed).mount('#app')
