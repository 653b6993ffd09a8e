// Hands a file to the browser's own download (the page's save in a browser,
// where the client's save dialog is not at hand).
export function downloadBlob(blob: Blob, name: string): void {
	const url = URL.createObjectURL(blob)
	const link = document.createElement('a')
	link.href = url
	link.download = name
	link.click()
	// The download has taken the data by the next turns of the event loop.
	setTimeout(() => URL.revokeObjectURL(url), 1000)
}
