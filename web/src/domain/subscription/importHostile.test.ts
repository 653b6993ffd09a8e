import { describe, expect, it, vi } from 'vitest'

import { englishMessage } from '../../../test-support/messageText'
import { importSubscriptionText } from './importText'
import { MAX_SUBSCRIPTION_BYTES } from './limits'
import { readYamlHere } from './yaml'

// Documents within the size limit that are built to keep the YAML parser
// busy: refused at once with their own message, before the parse.

const fill = (unit: string, prefix = '') => prefix + unit.repeat(Math.floor((MAX_SUBSCRIPTION_BYTES - prefix.length - 64) / unit.length))
const convertNodes = async (): Promise<string> => {
	throw new Error('no node conversion expected')
}

describe('a hostile subscription', () => {
	it.each([
		['unclosed "["', fill('[')],
		['unclosed "{" under a Clash key', fill('{', 'proxies: ')],
		['nested sequence indicators', fill('- ', 'proxies:\n  ')],
		['stray closing brackets', fill(']', 'proxies: []\n')],
	])('of %s is refused as too complex to read', async (_name, text) => {
		await expect(importSubscriptionText(text, { convertNodes })).rejects.toThrow('error.subscriptionTooComplex')
	})

	it('is refused the same way when the page reads it elsewhere', async () => {
		const readYaml = vi.fn(readYamlHere)
		await expect(importSubscriptionText(fill('['), { convertNodes, readYaml })).rejects.toThrow('error.subscriptionTooComplex')
		expect(readYaml).toHaveBeenCalledOnce()
	})

	it('as a proxy provider names the provider', async () => {
		const text = 'proxy-providers:\n  p: {type: http, url: "https://provider.example/p.yaml"}\nproxy-groups:\n  - {name: G, type: select, use: [p]}\n'
		const readYaml = vi.fn(readYamlHere)
		const refusal = await importSubscriptionText(text, { convertNodes, readYaml, loadProvider: async () => fill('[', 'proxies: ') })
			.then(() => 'no refusal', (error: Error) => englishMessage(error.message))
		expect(refusal).toContain('p: invalid provider YAML')
		// The subscription and its provider, both through the given reader.
		expect(readYaml).toHaveBeenCalledTimes(2)
	})
})
