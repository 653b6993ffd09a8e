import { providerRefreshInterval } from '@/domain/subscription/refreshInterval'
import { readYaml, YamlTooComplexError } from '@/domain/subscription/yaml'

// The YAML reads of the subscription import, off the page's main thread: a
// large document keeps the parser busy for seconds, which the page would
// spend frozen. The domain's own pure functions do the work.

export type YamlRequest = { id: number, kind: 'yaml' | 'refreshInterval', text: string }
export type YamlAnswer =
	| { id: number, value: unknown }
	| { id: number, error: string, tooComplex: boolean }

const scope = self as unknown as {
	onmessage: ((event: MessageEvent<YamlRequest>) => void) | null
	postMessage: (answer: YamlAnswer) => void
}

scope.onmessage = ({ data: request }) => {
	try {
		const value = request.kind === 'yaml' ? readYaml(request.text) : providerRefreshInterval(request.text)
		scope.postMessage({ id: request.id, value })
	} catch (error) {
		scope.postMessage({
			id: request.id,
			error: error instanceof Error ? error.message : String(error),
			tooComplex: error instanceof YamlTooComplexError,
		})
	}
}
