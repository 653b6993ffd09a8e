import type { RouteRule } from '@/domain/rules/clashRules'
import { ImportError } from '@/domain/subscription/errors'
import { providerRefreshInterval } from '@/domain/subscription/refreshInterval'
import { type RuleList, readRuleList, type RuleListSource } from '@/domain/subscription/ruleLists'
import { readYaml, YamlTooComplexError, YamlValueError } from '@/domain/subscription/yaml'
import type { ErrorKind, YamlAnswer, YamlRequest } from './yamlReader.worker'

// The one worker that reads outside texts (the subscription import's YAML,
// its rule lists, the user's rule files), so that a text of a few megabytes
// never freezes the page. It is started with the first read and let go once
// it has been idle a while: the parser's tree of a large document is
// hundreds of megabytes, which the page keeps no longer than the read.
// Where no worker can run (a test page without one) the reads run here, as
// they did before.

// A read longer than this is stopped and refused, the worker with it: not
// even a rule provider of 16 MiB takes that long on a slow machine unless
// it is built to.
export const READ_DEADLINE_MS = 120_000
const IDLE_MS = 10_000

interface Pending {
	// The same read, here.
	here: () => unknown
	resolve: (value: unknown) => void
	reject: (error: Error) => void
	timer: ReturnType<typeof setTimeout>
}

let worker: Worker | undefined
let unavailable = typeof Worker === 'undefined'
let nextId = 1
let idleTimer: ReturnType<typeof setTimeout> | undefined
const pending = new Map<number, Pending>()

function stopWorker(): void {
	worker?.terminate()
	worker = undefined
	if (idleTimer !== undefined) {
		clearTimeout(idleTimer)
		idleTimer = undefined
	}
}

function settle(id: number, answer: (entry: Pending) => void): void {
	const entry = pending.get(id)
	if (!entry) {
		return
	}
	pending.delete(id)
	clearTimeout(entry.timer)
	answer(entry)
	if (pending.size === 0) {
		idleTimer = setTimeout(stopWorker, IDLE_MS)
	}
}

const REFUSALS: Readonly<Record<ErrorKind, (message: string) => Error>> = {
	tooComplex: message => new YamlTooComplexError(message),
	value: message => new YamlValueError(message),
	import: message => new ImportError(message),
	plain: message => new Error(message),
}

function started(): Worker {
	if (worker) {
		return worker
	}
	const created = new Worker(new URL('./yamlReader.worker.ts', import.meta.url), { type: 'module', name: 'yaml' })
	created.onmessage = ({ data }: MessageEvent<YamlAnswer>) => settle(data.id, entry => {
		if ('value' in data) {
			entry.resolve(data.value)
		} else {
			entry.reject(REFUSALS[data.kind](data.error))
		}
	})
	// A worker that cannot start (its script refused or missing): the page
	// says so, and its reads, and every read from then on, run here.
	created.onerror = event => {
		event.preventDefault()
		console.error(`the YAML reader stopped: ${event.message || 'its script did not load'}`)
		unavailable = true
		stopWorker()
		for (const id of [...pending.keys()]) {
			settle(id, entry => {
				try {
					entry.resolve(entry.here())
				} catch (error) {
					entry.reject(error instanceof Error ? error : new Error(String(error)))
				}
			})
		}
	}
	worker = created
	return created
}

// A request without its id.
type Read = YamlRequest extends infer R ? R extends YamlRequest ? Omit<R, 'id'> : never : never

function offThread(read: Read, here: () => unknown): Promise<unknown> {
	if (idleTimer !== undefined) {
		clearTimeout(idleTimer)
		idleTimer = undefined
	}
	let target: Worker
	try {
		target = started()
	} catch (error) {
		console.error(`the YAML reader did not start: ${error instanceof Error ? error.message : String(error)}`)
		unavailable = true
		return Promise.resolve().then(here)
	}
	const id = nextId++
	return new Promise((resolve, reject) => {
		const timer = setTimeout(() => {
			stopWorker()
			for (const waiting of [...pending.keys()]) {
				settle(waiting, entry => entry.reject(new YamlTooComplexError('read took too long')))
			}
		}, READ_DEADLINE_MS)
		pending.set(id, { here, resolve, reject, timer })
		target.postMessage({ ...read, id } as YamlRequest)
	})
}

// `readYaml` of `text`, read by the worker.
export async function readYamlAside(text: string): Promise<unknown> {
	const here = () => readYaml(text)
	return unavailable ? here() : offThread({ kind: 'yaml', text }, here)
}

// `providerRefreshInterval` of a stored source, read by the worker.
export async function refreshIntervalAside(sourceRaw: string): Promise<number> {
	const here = () => providerRefreshInterval(sourceRaw)
	return Number(unavailable ? here() : await offThread({ kind: 'refreshInterval', text: sourceRaw }, here))
}

// `readRuleList` of a downloaded rule list, read by the worker.
export async function readRuleListAside(source: RuleListSource): Promise<RuleList> {
	const here = () => readRuleList(source)
	return (unavailable ? here() : await offThread({ kind: 'ruleList', source }, here)) as RuleList
}

// `parseRuleFile` of a user's rule file, read by the worker; the parser
// loads with the first rule file, here as in the worker.
export async function parseRuleFileAside(text: string): Promise<RouteRule[]> {
	const here = async () => (await import('@/domain/rules/ruleFile')).parseRuleFile(text)
	return (unavailable ? await here() : await offThread({ kind: 'ruleFile', text }, here)) as RouteRule[]
}
