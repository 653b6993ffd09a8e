import { keyWithValues, literal, serializeMessage } from './i18n/message'
import { isObject } from './isObject'

// Member names of a core document compared the way the core reads them:
// its language's standard JSON decoder matches a member to an option
// without regard to letter case ("Outbounds" is `outbounds`) and, of two
// members naming one option, keeps the later silently. The native side
// folds names by the same rule (config_policy/member_names.h).

const KELVIN = '\u212A'
const LONG_S = '\u017F'

// ASCII letters in lower case, and the two other letters whose simple case
// folding is an ASCII one (KELVIN SIGN as "k", LONG S as "s"); everything
// else as written, since no option of the core has a name outside ASCII.
export function foldMemberName(name: string): string {
	return name.replace(/[A-Z\u212A\u017F]/g, c => c === KELVIN ? 'k' : c === LONG_S ? 's' : c.toLowerCase())
}

// The entries of these members are data the decoder keeps as written
// (HTTP headers, a hosts server's predefined names).
export function holdsMapEntries(folded: string): boolean {
	return folded === 'headers' || folded === 'predefined'
}

export class AmbiguousMemberError extends Error {
	override readonly name = 'AmbiguousMemberError'
	constructor(readonly option: string) {
		super(serializeMessage(keyWithValues('native.configAmbiguousMember', { option: literal(option) })))
	}
}

// A copy of `value` with every member named as the core reads it; map
// entries keep their names. Throws AmbiguousMemberError when one object
// holds two members the core would read as one option.
export function foldMemberNames(value: unknown, entries = false): unknown {
	if (Array.isArray(value)) {
		return value.map(element => foldMemberNames(element))
	}
	if (!isObject(value)) {
		return value
	}
	const out: Record<string, unknown> = {}
	for (const [name, member] of Object.entries(value)) {
		const key = entries ? name : foldMemberName(name)
		if (Object.hasOwn(out, key)) {
			throw new AmbiguousMemberError(key)
		}
		Object.defineProperty(out, key, {
			value: foldMemberNames(member, !entries && holdsMapEntries(key)),
			enumerable: true, writable: true, configurable: true,
		})
	}
	return out
}
