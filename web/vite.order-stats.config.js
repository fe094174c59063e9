import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath } from 'node:url';

// The standalone order-statistics page: built after the main page into the same dist
// folder, its scripts and one stylesheet kept under /order-stats/ so /assets/ holds only
// the main page's bundle. The page opens with its own code; the spreadsheet library
// comes when a panel first works on a workbook, in two chunks as on the main page (the
// library, and its code page tables), each under the size a chunk is warned at.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { 'order-stats': fileURLToPath(new URL('./order-stats/order-stats.html', import.meta.url)) },
      output: {
        entryFileNames: 'order-stats/[name]-[hash].js',
        chunkFileNames: 'order-stats/[name]-[hash].js',
        manualChunks(id) {
          if (!id.includes('/node_modules/@e965/xlsx/')) return undefined;
          return id.includes('cpexcel') ? 'xlsx-codepages' : 'xlsx';
        },
        assetFileNames: 'order-stats/[name]-[hash][extname]',
      },
    },
  },
});
