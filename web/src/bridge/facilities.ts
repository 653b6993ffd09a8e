import type { HostFacilities } from './types'

// What each host offers (see `HostFacilities`): the client, native behind a
// transport, offers every facility, except that a browser page of a
// headless run has no window of its own; the preview bridge of a plain
// browser offers none. The facade answers the same as `facilities` in `host.ts`, which the
// code that cannot wait for the facade asks.

export const CLIENT_FACILITIES: Readonly<HostFacilities> = Object.freeze({
	probes: true, core: true, settings: true, log: true, desktop: true, window: true,
})

export const BROWSER_PAGE_FACILITIES: Readonly<HostFacilities> = Object.freeze({ ...CLIENT_FACILITIES, window: false })

export const PREVIEW_FACILITIES: Readonly<HostFacilities> = Object.freeze({
	probes: false, core: false, settings: false, log: false, desktop: false, window: false,
})
