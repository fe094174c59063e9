import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// Scripts (the entry and one chunk per view or shared library) and one stylesheet under
// /assets/, beside the three font files.
// Nothing is inlined as a data URL and nothing loads from another origin.
// The spreadsheet library is a chunk of its own (its code page tables another), so a view
// that reads or writes workbooks shares it and no chunk holds it twice.
function xlsxChunks(id) {
  if (!id.includes('/node_modules/@e965/xlsx/')) return undefined;
  return id.includes('cpexcel') ? 'xlsx-codepages' : 'xlsx';
}

export default defineConfig({
  plugins: [vue()],
  // The worker that reads chosen table files is a module built as the page is, its
  // spreadsheet library split the same way (its own copies: a worker loads no page chunk).
  worker: {
    format: 'es',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/worker-[name]-[hash].js',
        manualChunks: xlsxChunks,
      },
    },
  },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        manualChunks: xlsxChunks,
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
