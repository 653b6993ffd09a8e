import { parseClientIni } from '../clientIni/parse'
import { MAX_PROVIDER_INTERVAL } from './limits'
import { isObject } from '../isObject'
import { readYaml } from './yaml'

// The smallest refresh interval among the stored source's http providers,
// in milliseconds; 0 for none or when anything fails.
export function providerRefreshInterval(sourceRaw: string): number {
	try {
		const ini = parseClientIni(sourceRaw)
		const document = ini ? ini.source : readYaml(sourceRaw)
		if (!isObject(document)) {
			return 0
		}
		const intervals: number[] = []
		for (const key of ['proxy-providers', 'rule-providers']) {
			const map = document[key]
			if (!isObject(map)) {
				continue
			}
			for (const provider of Object.values(map)) {
				if (!isObject(provider)) {
					continue
				}
				const interval = provider.type === 'http' ? provider.interval ?? 3600 : 0
				if (typeof interval === 'number' && Number.isInteger(interval) && interval >= 1 && interval <= MAX_PROVIDER_INTERVAL) {
					intervals.push(interval)
				}
			}
		}
		return intervals.length > 0 ? Math.min(...intervals) * 1000 : 0
	} catch {
		return 0
	}
}
