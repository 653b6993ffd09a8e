// The short code two people read aloud before pairing or taking files: the
// first eight characters of a device's certificate fingerprint (the SHA-256
// the LAN service pins), in two groups of four. Both sides derive it from the
// same pinned fingerprint, so a device that only borrowed a name shows a
// different code. Empty when there is no fingerprint to derive it from.
export function pairCode(fingerprint: string): string {
	const letters = fingerprint.replace(/[^0-9a-z]/giu, '').toUpperCase().slice(0, 8)
	if (letters.length < 8) {
		return letters
	}
	return `${letters.slice(0, 4)} ${letters.slice(4)}`
}
