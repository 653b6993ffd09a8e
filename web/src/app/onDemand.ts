import type { ConnectionMode } from '@/bridge/types'
import type { RouteMode } from '@/domain/config/builder'

// The connection's flows for the shell and the first page, loaded on first
// use. Their modules bring the configuration build and every store it reads,
// none of which the first paint needs; the start-up sequence, which runs once
// the first page is on screen, loads them long before a click can arrive.
const connect = () => import('./connect')
const switching = () => import('./switching')

export async function toggle(): Promise<void> {
	await (await connect()).toggle()
}

export async function releaseGuard(): Promise<void> {
	return (await connect()).releaseGuard()
}

export async function setConnectionMode(mode: ConnectionMode): Promise<void> {
	return (await switching()).setConnectionMode(mode)
}

export async function setRouteMode(mode: RouteMode): Promise<void> {
	return (await switching()).setRouteMode(mode)
}

export async function commitChain(list: string[]): Promise<void> {
	return (await switching()).commitChain(list)
}
