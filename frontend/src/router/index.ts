import { createRouter, createWebHashHistory } from 'vue-router'
import HomeView from '../views/HomeView.vue'

export function createAppRouter() {
  return createRouter({
    history: createWebHashHistory(),
    routes: [
      { path: '/', name: 'home', component: HomeView },
      // Loaded on first use: most sessions never open the settings.
      { path: '/settings', name: 'settings', component: () => import('../views/SettingsView.vue') },
      {
        path: '/monitor/:id',
        name: 'monitor',
        component: () => import('../views/BusMonitorView.vue'),
        props: true,
      },
    ],
  })
}
