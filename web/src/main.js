import { createApp } from 'vue';
import App from './App.vue';
import { createAppRouter } from './router.js';
import { lateLauncherFailureText } from './lib/launcher.js';
import LiveLine from './components/LiveLine.vue';
import { disclosure } from './composables/disclosure.js';
import './style.css';

// A link or folder the system failed to open is said whenever the launcher gives up,
// also long after its command answered and whichever view is open by then.
if (window.app && typeof window.app.onLauncherFailed === 'function') {
  window.app.onLauncherFailed((payload) => {
    const text = lateLauncherFailureText(payload);
    if (text) window.alert(text);
  });
}

// The live line and the disclosure state are used by views and panels alike, as plain
// elements and attributes would be.
createApp(App).component('LiveLine', LiveLine).directive('disclosure', disclosure).use(createAppRouter()).mount('#app');
