// The shell's pages, in navigation order. Each is a placeholder for now.
export const PAGES = [
	{ id: 'overview', title: 'Overview' },
	{ id: 'nodes', title: 'Nodes' },
	{ id: 'subscriptions', title: 'Subscriptions' },
	{ id: 'connections', title: 'Connections' },
	{ id: 'logs', title: 'Logs' },
	{ id: 'network', title: 'Network' },
	{ id: 'lan', title: 'LAN sharing' },
	{ id: 'settings', title: 'Settings' },
	{ id: 'help', title: 'Help' },
] as const

export type PageId = typeof PAGES[number]['id']
