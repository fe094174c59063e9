import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath } from 'node:url';

// The standalone order-statistics page: built after the main page into the same dist
// folder, its one script and one stylesheet kept under /order-stats/ so /assets/ holds
// only the main page's bundle.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    // the spreadsheet library and its code page tables (about 1 MB together) make up most
    // of the script, and the page loads them at once anyway
    chunkSizeWarningLimit: 1280,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { 'order-stats': fileURLToPath(new URL('./order-stats/order-stats.html', import.meta.url)) },
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'order-stats/[name]-[hash].js',
        assetFileNames: 'order-stats/[name]-[hash][extname]',
      },
    },
  },
});
