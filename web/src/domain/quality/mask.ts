// An exit address with its middle hidden, for screens and reports that
// others may see.

export function maskIp(ip: string | null | undefined): string {
	const text = (ip ?? '').trim()
	if (text === '') {
		return '—'
	}
	const parts = text.split('.')
	if (parts.length === 4) {
		return `${parts[0]}.***.***.${parts[3]}`
	}
	return `${text.split(':')[0]}:••••:••••`
}
