/// <reference types="vitest/config" />
import { resolve } from 'node:path'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

const root = import.meta.dirname

// The native side serves dist/ under a content security policy that allows
// script files by hash only and images from 'self' and blob: only. So the
// build must emit no inline script (no module-preload polyfill) and no
// data: URLs (no asset inlining).
// The overview is the page shown first: its chunk, the chunks it imports
// and its style sheets are asked for with the main bundle, not after the
// main bundle has run and mounted the page host.
function preloadFirstPage(page: string): Plugin {
	return {
		name: 'quenmoor-preload-first-page',
		apply: 'build',
		transformIndexHtml: {
			order: 'post',
			handler(_html, context) {
				if (!context.bundle || !context.filename.endsWith('index.html')) {
					return []
				}
				const chunks = Object.values(context.bundle).filter(item => item.type === 'chunk')
				const first = chunks.find(chunk => chunk.facadeModuleId?.endsWith(page))
				if (!first) {
					throw new Error(`no chunk for ${page}`)
				}
				const entry = chunks.find(chunk => chunk.isEntry && chunk.facadeModuleId?.endsWith('index.html'))
				const loaded = new Set([...(entry?.imports ?? []), entry?.fileName])
				const files = new Set<string>()
				const css = new Set<string>()
				const visit = (name: string) => {
					const chunk = chunks.find(item => item.fileName === name)
					if (!chunk || files.has(name) || loaded.has(name)) {
						return
					}
					files.add(name)
					chunk.viteMetadata?.importedCss.forEach(file => css.add(file))
					chunk.imports.forEach(visit)
				}
				visit(first.fileName)
				return [
					...[...files].map(file => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` }, injectTo: 'head' as const })),
					// Fetched early but not render-blocking: the outline paints at once,
					// and the page's own loader adds the sheet from the cache.
					...[...css].map(file => ({ tag: 'link', attrs: { rel: 'preload', as: 'style', crossorigin: true, href: `/${file}` }, injectTo: 'head' as const })),
				]
			},
		},
	}
}

export default defineConfig({
	plugins: [vue(), preloadFirstPage('/src/views/Overview/OverviewPage.vue')],
	resolve: {
		alias: { '@': resolve(root, 'src') },
	},
	server: {
		port: 1420,
		strictPort: true,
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
					include: ['src/**/*.test.ts'],
					exclude: ['src/domain/**'],
				},
			},
		],
	},
})
