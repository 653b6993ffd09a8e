import { parseRuleFile } from '@/domain/rules/ruleFile'
import { ImportError } from '@/domain/subscription/errors'
import { providerRefreshInterval } from '@/domain/subscription/refreshInterval'
import { readRuleList, type RuleListSource } from '@/domain/subscription/ruleLists'
import { readYaml, YamlTooComplexError, YamlValueError } from '@/domain/subscription/yaml'

// The reads of outside texts off the page's main thread: the subscription
// import's YAML, its downloaded rule lists and the user's rule files. A
// large text keeps a parser busy for seconds, which the page would spend
// frozen. The domain's own pure functions do the work.

export type YamlRequest =
	| { id: number, kind: 'yaml' | 'refreshInterval' | 'ruleFile', text: string }
	| { id: number, kind: 'ruleList', source: RuleListSource }
// A refusal keeps its kind of error across the worker's border: the callers
// tell them apart.
export type ErrorKind = 'tooComplex' | 'value' | 'import' | 'plain'
export type YamlAnswer =
	| { id: number, value: unknown }
	| { id: number, error: string, kind: ErrorKind }

const scope = self as unknown as {
	onmessage: ((event: MessageEvent<YamlRequest>) => void) | null
	postMessage: (answer: YamlAnswer) => void
}

function errorKind(error: unknown): ErrorKind {
	if (error instanceof YamlTooComplexError) {
		return 'tooComplex'
	}
	if (error instanceof YamlValueError) {
		return 'value'
	}
	return error instanceof ImportError ? 'import' : 'plain'
}

async function answer(request: YamlRequest): Promise<unknown> {
	switch (request.kind) {
	case 'yaml':
		return readYaml(request.text)
	case 'refreshInterval':
		return providerRefreshInterval(request.text)
	case 'ruleList':
		return readRuleList(request.source)
	case 'ruleFile':
		return parseRuleFile(request.text)
	}
}

scope.onmessage = async ({ data: request }) => {
	try {
		scope.postMessage({ id: request.id, value: await answer(request) })
	} catch (error) {
		scope.postMessage({ id: request.id, error: error instanceof Error ? error.message : String(error), kind: errorKind(error) })
	}
}
