/// <reference types="vitest/config" />
import { resolve } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

const root = import.meta.dirname

// The native side serves dist/ under a content security policy that allows
// script files by hash only and images from 'self' and blob: only. So the
// build must emit no inline script (no module-preload polyfill) and no
// data: URLs (no asset inlining).
// The English table, the language of a fresh start, is asked for with the
// main bundle rather than after it has run (the page mounts once its
// language's table is in; another language's is asked for then).
function preloadChunk(module: string): Plugin {
	return {
		name: 'quenmoor-preload-chunk',
		apply: 'build',
		transformIndexHtml: {
			order: 'post',
			handler(_html, context) {
				if (!context.bundle || !context.filename.endsWith('index.html')) {
					return []
				}
				const chunk = Object.values(context.bundle).find(item => item.type === 'chunk' && item.facadeModuleId?.endsWith(module))
				if (!chunk) {
					throw new Error(`no chunk for ${module}`)
				}
				return [{ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${chunk.fileName}` }, injectTo: 'head' }]
			},
		},
	}
}

export default defineConfig({
	// Every component is written with <script setup>: the runtime is built
	// without the options API, code the page would compile before its first
	// paint for nothing.
	plugins: [vue({ features: { optionsAPI: false } }), preloadChunk('/src/i18n/lang/en.json?raw')],
	resolve: {
		alias: { '@': resolve(root, 'src') },
	},
	server: {
		port: 1420,
		strictPort: true,
	},
	// The import's YAML reader runs as a module worker, a script file of the
	// page's own origin as the policy allows.
	worker: {
		format: 'es',
	},
	build: {
		outDir: resolve(root, 'dist'),
		emptyOutDir: true,
		assetsInlineLimit: 0,
		modulePreload: { polyfill: false },
		rollupOptions: {
			input: {
				index: resolve(root, 'index.html'),
				speed: resolve(root, 'speed.html'),
			},
			output: {
				entryFileNames: 'assets/[name]-[hash].js',
				chunkFileNames: 'assets/[name]-[hash].js',
				assetFileNames: 'assets/[name]-[hash][extname]',
			},
		},
	},
	test: {
		restoreMocks: true,
		setupFiles: ['test-support/englishTable.ts'],
		// The domain's pure logic needs no document: its files skip building a
		// page environment, which is most of a small test file's cost.
		projects: [
			{
				extends: true,
				test: { name: 'domain', environment: 'node', include: ['src/domain/**/*.test.ts'] },
			},
			{
				extends: true,
				test: {
					name: 'page',
					environment: 'happy-dom',
					setupFiles: ['test-support/englishTable.ts', 'test-support/bridgeMock.ts'],
					include: ['src/**/*.test.ts'],
					exclude: ['src/domain/**'],
				},
			},
		],
	},
})
