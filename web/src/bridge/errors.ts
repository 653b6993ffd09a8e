// Errors the bridge raises itself (the native side's failures are texts:
// a message key or a key with values, read by '@/domain/nativeError', which
// also turns any failure into the text to show).

export type BridgeErrorCode =
	// The command has no meaning outside the desktop app.
	| 'UNSUPPORTED'
	// The preview bridge has no handler for the command name.
	| 'COMMAND_NOT_FOUND'

export interface BridgeErrorOptions {
	i18nKey?: string
	cause?: unknown
}

export class BridgeError extends Error {
	override readonly name = 'BridgeError'
	readonly code: BridgeErrorCode
	// The message key to show; the message itself when none was given.
	readonly i18nKey: string

	constructor(code: BridgeErrorCode, message: string, options: BridgeErrorOptions = {}) {
		super(message, 'cause' in options ? { cause: options.cause } : undefined)
		this.code = code
		this.i18nKey = options.i18nKey ?? message
	}
}

// An "UNSUPPORTED" error whose message and key are both `key`.
export function unsupported(key: string): BridgeError {
	return new BridgeError('UNSUPPORTED', key)
}
