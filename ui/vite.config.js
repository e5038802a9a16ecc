import { createLogger, defineConfig } from 'vite';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { shippedAssets } from './build/shipped-assets.js';
import { publisherInfo } from './build/publisher.js';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));
// The publisher's information of this build; VANTIRO_PUBLISHER names another
// file for a build of another publisher (and for the page's tests).
const publisherFile = process.env.VANTIRO_PUBLISHER || fileURLToPath(new URL('./publisher.json', import.meta.url));

// The style sheet names the fonts by their final paths under /fonts/, which
// the plugin below writes; Vite cannot see them at build time and would warn.
const logger = createLogger();
const warnOnce = logger.warnOnce;
logger.warnOnce = (message, options) => {
  if (/\/fonts\/rajdhani-\d+\.woff2 referenced in/.test(message)) return;
  warnOnce(message, options);
};

export default defineConfig({
  base: '/',
  customLogger: logger,
  server: { port: 1420, strictPort: true },
  plugins: [shippedAssets({ product: 'Vantiro', version }), publisherInfo({ file: publisherFile })],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // noVNC uses top-level await.
    target: 'es2022',
    // Every asset is a file of its own: the page policy admits data: for
    // images only, and fonts and scripts come from the page's origin.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 400,
    rollupOptions: {
      output: {
        // The shell's core client is its own module, preloaded by the page,
        // so the lazily loaded shell clients share it with the main module.
        manualChunks(id) {
          return id.endsWith('/src/shell/core.js') ? 'core' : undefined;
        },
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
    setupFiles: ['tests/unit/web-crypto.js'],
  },
});
