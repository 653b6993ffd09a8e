import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import { createTypeScriptImportResolver } from 'eslint-import-resolver-typescript'
import { importX } from 'eslint-plugin-import-x'
import globals from 'globals'
import tseslint from 'typescript-eslint'

// Vue and TypeScript rules for the front end. `vue/no-v-html` is an error:
// texts from subscriptions, peers and logs must only ever be text.
export default tseslint.config(
	{ ignores: ['dist/**', 'node_modules/**'] },
	js.configs.recommended,
	...tseslint.configs.recommended,
	...pluginVue.configs['flat/recommended'],
	{
		files: ['**/*.vue'],
		languageOptions: { parserOptions: { parser: tseslint.parser } },
	},
	{
		languageOptions: {
			ecmaVersion: 2022,
			sourceType: 'module',
			globals: { ...globals.browser },
		},
		rules: {
			'vue/no-v-html': 'error',
			'vue/html-indent': ['error', 'tab'],
			'vue/multi-word-component-names': 'off',
			'indent': ['error', 'tab', { SwitchCase: 0 }],
			'no-console': ['error', { allow: ['warn', 'error'] }],
			'@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
			'eqeqeq': 'error',
			'prefer-const': 'error',
		},
	},
	// Imports in `src/` point one way: pages and the shell over `app/`, over
	// the stores, over services, bridge and domain. A cycle among them is an
	// error, type-only imports included, so that a new store cannot quietly
	// import one that imports it back.
	{
		files: ['src/**/*.ts', 'src/**/*.vue'],
		plugins: { 'import-x': importX },
		// The rule parses every imported file with the options of the file
		// being linted: pages' scripts need the TypeScript parser too.
		languageOptions: { parserOptions: { parser: tseslint.parser } },
		settings: {
			'import-x/resolver-next': [createTypeScriptImportResolver({ project: 'tsconfig.json', extensions: ['.ts', '.vue', '.js', '.json'] })],
			'import-x/parsers': { 'vue-eslint-parser': ['.vue'], '@typescript-eslint/parser': ['.ts'] },
			'import-x/extensions': ['.ts', '.vue', '.js'],
		},
		rules: {
			'import-x/no-cycle': ['error', { ignoreExternal: true }],
		},
	},
	{
		files: ['e2e/**/*.mjs', 'test-support/**/*.ts', 'vite.config.ts', 'eslint.config.js', '**/*.test.ts'],
		languageOptions: { globals: { ...globals.node } },
	},
)
