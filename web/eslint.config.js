import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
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
	{
		files: ['e2e/**/*.mjs', 'test-support/**/*.ts', 'vite.config.ts', 'eslint.config.js', '**/*.test.ts'],
		languageOptions: { globals: { ...globals.node } },
	},
)
