// The time stamp of a log line, in the native log's own fixed form (local
// time, 24-hour), so that both sources sort together as text.
export function logTimestamp(at: Date): string {
	const pad = (value: number) => String(value).padStart(2, '0')
	return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`
}

// A log line the way the native side writes them: time, two spaces, text.
export function formatLogLine(text: string, at: Date = new Date()): string {
	return `${logTimestamp(at)}  ${text}`
}

// An activity line: time, two spaces, "[INFO] " and the message text.
export function activityLine(text: string, at: Date = new Date()): string {
	return formatLogLine(`[INFO] ${text}`, at)
}
