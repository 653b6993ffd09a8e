// Secrets in log lines are masked before a line is shown, copied or
// exported: share links, passwords in web addresses, subscription paths and
// tokens, credentials after Authorization, and password-like fields.

export const REDACTED = '[REDACTED]'

const Q = `"'`
const FIELD_NAMES = ['password', 'passwd', 'accessToken', 'refreshToken', 'access_token', 'refresh_token', 'token', 'secret', 'api_key', 'private_key', 'uuid']

// The field rule takes a value masked by an earlier rule as the whole
// value, so a masked "token" query parameter keeps the parameters after it.
const RULES: ReadonlyArray<readonly [RegExp, string | ((...groups: string[]) => string)]> = [
	// Terminal colours and control sequences (the escape character is the point).
	// eslint-disable-next-line no-control-regex
	[/\u001b\[[0-?]*[ -/]*[@-~]/g, ''],
	[new RegExp(`\\b(?:ssr?|vmess|vless|trojan|hy2|hysteria2)://[^\\s<>${Q}]*`, 'gi'), REDACTED],
	[/\b(https?:\/\/)[^\s/@:]+:[^\s/@]+@/gi, `$1${REDACTED}@`],
	[new RegExp(`(/(?:subscribe|subscription|sub|token)/)[^\\s/?#${Q}]+`, 'gi'), `$1${REDACTED}`],
	[new RegExp(`([?&](?:token|access_token|refresh_token|password|secret|key|api_key|code|uuid|auth)=)[^\\s&#${Q}]+`, 'gi'), `$1${REDACTED}`],
	[new RegExp(`((?:\\bAuthorization\\s*[:=]\\s*)?\\b(?:Bearer|Basic)\\s+)[^\\s,}${Q}]+`, 'gi'), `$1${REDACTED}`],
	[
		new RegExp(`((?:${FIELD_NAMES.join('|')})["']?\\s*[:=]\\s*)(?:\\[REDACTED\\]|"(?:[^"\\\\]|\\\\.)*"|'(?:[^'\\\\]|\\\\.)*'|[^\\s,}]+)`, 'gi'),
		(match: string, prefix: string) => {
			const value = match.slice(prefix.length)
			const quote = value.startsWith('"') ? '"' : value.startsWith('\'') ? '\'' : ''
			return `${prefix}${quote}${REDACTED}${quote}`
		},
	],
]

export function maskSecrets(line: string): string {
	let text = line
	for (const [pattern, replacement] of RULES) {
		text = typeof replacement === 'string'
			? text.replace(pattern, replacement)
			: text.replace(pattern, replacement as (substring: string, ...args: string[]) => string)
	}
	return text
}
