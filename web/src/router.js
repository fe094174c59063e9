import { createRouter, createWebHashHistory } from 'vue-router';
import { guardDecision } from './lib/guard.js';
import LoginView from './views/LoginView.vue';
import MainView from './views/MainView.vue';
import CustomersView from './views/CustomersView.vue';
import CustomerDetailView from './views/CustomerDetailView.vue';
import CredentialsView from './views/CredentialsView.vue';
import ProductSeriesView from './views/ProductSeriesView.vue';
import AnalyticsView from './views/AnalyticsView.vue';
import PivotView from './views/PivotView.vue';
import PlanView from './views/PlanView.vue';
import AiView from './views/AiView.vue';
import OrderStatsView from './views/OrderStatsView.vue';
import SettingsView from './views/SettingsView.vue';
import PluginMarketView from './views/PluginMarketView.vue';

// No fallback route: an unknown path, once past the guard, shows an empty window.
export const routes = [
  { path: '/login', name: 'login', component: LoginView, meta: { public: true } },
  {
    path: '/',
    component: MainView,
    children: [
      { path: '', redirect: '/customers' },
      { path: 'customers', name: 'customers', component: CustomersView },
      { path: 'customers/:name', name: 'customer-detail', component: CustomerDetailView },
      { path: 'credentials', name: 'credentials', component: CredentialsView },
      { path: 'product-series', name: 'product-series', component: ProductSeriesView },
      { path: 'analytics', name: 'analytics', component: AnalyticsView },
      { path: 'pivot', name: 'pivot', component: PivotView },
      { path: 'plan', name: 'plan', component: PlanView },
      { path: 'ai', name: 'ai', component: AiView },
      { path: 'order-stats', name: 'order-stats', component: OrderStatsView },
      { path: 'settings', name: 'settings', component: SettingsView },
      { path: 'plugins', name: 'plugins', component: PluginMarketView },
    ],
  },
];

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes });
  router.beforeEach((to) => guardDecision(to, window.sessionStorage));
  return router;
}
