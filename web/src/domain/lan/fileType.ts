// The file-type icon of a file name: by the extension after the last "." of
// the last path component, lower-cased; a name whose only "." is its first
// character (".bashrc") has none.

export type FileKind =
	| 'markdown' | 'pdf' | 'document' | 'spreadsheet' | 'csv' | 'presentation' | 'archive' | 'image' | 'vector'
	| 'audio' | 'video' | 'script' | 'code' | 'web' | 'style' | 'json' | 'yaml' | 'shell' | 'database' | 'text' | 'generic'

const KINDS: ReadonlyArray<[FileKind, string[]]> = [
	['markdown', ['md']],
	['pdf', ['pdf']],
	['document', ['doc', 'docx', 'odt', 'rtf', 'pages']],
	['spreadsheet', ['xls', 'xlsx', 'ods', 'numbers']],
	['csv', ['csv']],
	['presentation', ['ppt', 'pptx', 'odp', 'key']],
	['archive', ['zip', 'rar', '7z', 'gz', 'tar', 'bz2', 'xz']],
	['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'avif', 'bmp', 'tiff']],
	['vector', ['svg']],
	['audio', ['mp3', 'wav', 'flac', 'aac', 'm4a', 'ogg']],
	['video', ['mp4', 'mov', 'mkv', 'webm', 'avi', 'm4v']],
	['script', ['js', 'jsx', 'mjs', 'cjs', 'ts', 'tsx']],
	['code', ['py', 'go', 'rs', 'java']],
	['web', ['html', 'htm']],
	['style', ['css']],
	['json', ['json']],
	['yaml', ['yaml', 'yml']],
	['shell', ['sh', 'bash', 'zsh']],
	['database', ['sql']],
	['text', ['txt', 'log', 'ini', 'conf']],
]

const BY_EXTENSION = new Map(KINDS.flatMap(([kind, extensions]) => extensions.map(extension => [extension, kind] as const)))

export function fileExtension(name: string): string {
	const base = name.split(/[/\\]/).pop() ?? ''
	const dot = base.lastIndexOf('.')
	return dot <= 0 ? '' : base.slice(dot + 1).toLowerCase()
}

export function fileKind(name: string): FileKind {
	return BY_EXTENSION.get(fileExtension(name)) ?? 'generic'
}
