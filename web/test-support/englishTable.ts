import { loadTable } from '@/i18n/locales'

// The page loads its language's table before it mounts; tests start as a
// page in English does, with that table loaded.
await loadTable('en')
