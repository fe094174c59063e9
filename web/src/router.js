import { createRouter, createWebHashHistory } from 'vue-router';
import { guardDecision } from './lib/guard.js';
import LoginView from './views/LoginView.vue';
import MainView from './views/MainView.vue';

// The sign-in page and the frame load with the page; each view loads the first time it is
// opened, so the first screen does not wait for every view's code (and the spreadsheet
// and image libraries only some views use).

// No fallback route: an unknown path, once past the guard, shows an empty window.
export const routes = [
  { path: '/login', name: 'login', component: LoginView, meta: { public: true } },
  {
    path: '/',
    component: MainView,
    children: [
      { path: '', redirect: '/customers' },
      { path: 'customers', name: 'customers', component: () => import('./views/CustomersView.vue') },
      { path: 'customers/:name', name: 'customer-detail', component: () => import('./views/CustomerDetailView.vue') },
      { path: 'credentials', name: 'credentials', component: () => import('./views/CredentialsView.vue') },
      { path: 'product-series', name: 'product-series', component: () => import('./views/ProductSeriesView.vue') },
      { path: 'analytics', name: 'analytics', component: () => import('./views/AnalyticsView.vue') },
      { path: 'pivot', name: 'pivot', component: () => import('./views/PivotView.vue') },
      { path: 'plan', name: 'plan', component: () => import('./views/PlanView.vue') },
      { path: 'ai', name: 'ai', component: () => import('./views/AiView.vue') },
      { path: 'order-stats', name: 'order-stats', component: () => import('./views/OrderStatsView.vue') },
      { path: 'settings', name: 'settings', component: () => import('./views/SettingsView.vue') },
      { path: 'plugins', name: 'plugins', component: () => import('./views/PluginMarketView.vue') },
    ],
  },
];

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes });
  router.beforeEach((to) => guardDecision(to, window.sessionStorage));
  return router;
}
