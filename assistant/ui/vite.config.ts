import { defineConfig } from 'vite';

// The bridge serves the page from 127.0.0.1 with a strict content policy: one script,
// one stylesheet, no inline code, relative asset paths.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.RUDIX_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2020',
  },
  server: { port: 1420, strictPort: true },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
});
