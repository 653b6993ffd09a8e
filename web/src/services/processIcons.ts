import { IconCache } from '@/domain/connections/iconCache'
import { bridge } from './bridge'

// The one icon cache of the front end: PNG icons of applications by process
// path, from the native side.
export const processIcons = new IconCache<Blob>(async path => {
	const bytes = await (await bridge()).traffic.icon(path)
	return Array.isArray(bytes) && bytes.length > 0 ? new Blob([Uint8Array.from(bytes)], { type: 'image/png' }) : null
})
