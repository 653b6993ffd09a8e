/// <reference types="vitest/config" />
import { resolve } from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const root = import.meta.dirname

// The native side serves dist/ under a content security policy that allows
// script files by hash only and images from 'self' and blob: only. So the
// build must emit no inline script (no module-preload polyfill) and no
// data: URLs (no asset inlining).
export default defineConfig({
	plugins: [vue()],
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
		environment: 'happy-dom',
		include: ['src/**/*.test.ts'],
		restoreMocks: true,
	},
})
