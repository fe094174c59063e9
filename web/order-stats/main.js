import { createApp } from 'vue';
import OrderStatsApp from './OrderStatsApp.vue';
import './style.css';

createApp(OrderStatsApp).mount('#app');
