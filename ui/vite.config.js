// Builds the three pages into one folder whose files the program embeds (see CMakeLists.txt).
// Every module name carries a content hash; no page gets an inline script, so the pages' policy
// can list each module by its hash.
import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const raiz = import.meta.dirname;

export default defineConfig({
  root: raiz,
  base: '/',
  publicDir: false,
  build: {
    outDir: resolve(raiz, 'dist'),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      input: {
        index: resolve(raiz, 'index.html'),
        indicador: resolve(raiz, 'indicador.html'),
        poc: resolve(raiz, 'poc.html'),
        // The bridge module is the pages' one way to the program: an entry of its own, so that
        // its whole interface stays in the build whichever parts the pages use yet.
        core: resolve(raiz, 'src/core.js'),
      },
      preserveEntrySignatures: 'exports-only',
      output: {
        // The bridge chunk keeps its export names: tests load it by its URL and call it by name.
        minifyInternalExports: false,
      },
    },
  },
});
