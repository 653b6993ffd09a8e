// How many lines a log message takes when the table wraps it to its message
// column: the table's rows each have their own fixed height, worked out
// here from the text rather than measured, so that a scroll through
// thousands of lines lays out only the rows in view.
//
// The column is set in a monospaced font and may break anywhere
// (`line-break: anywhere`), so a line holds as many characters as the
// column has cells. A character the monospaced font lacks (CJK, emoji, most
// scripts beyond Latin, Greek and Cyrillic) comes from a wider fallback
// font and is counted as two cells, never fewer than it takes: the count
// may leave a row a little room to spare, never cut its last line.

// Cells per character of the table's font: 0 for the marks that join the
// one before, 1 for what the font itself draws, 2 for the rest.
export function cellsOf(codePoint: number): 0 | 1 | 2 {
	if ((codePoint >= 0x300 && codePoint <= 0x36F) || (codePoint >= 0x200B && codePoint <= 0x200F)
		|| (codePoint >= 0xFE00 && codePoint <= 0xFE0F) || (codePoint >= 0xE0100 && codePoint <= 0xE01EF)) {
		return 0
	}
	if (codePoint <= 0x52F || (codePoint >= 0x1E00 && codePoint <= 0x1FFF) || (codePoint >= 0x2010 && codePoint <= 0x27BF)) {
		return 1
	}
	return 2
}

const TAB_CELLS = 8

// The lines `text` takes in a column of `columns` cells, at most `limit`
// (the row cuts what is beyond it; its tooltip and its detail have all).
// A line feed starts a new line, as the column keeps them.
export function wrappedLines(text: string, columns: number, limit: number): number {
	const width = Math.max(1, Math.floor(columns))
	let lines = 1
	let used = 0
	for (const character of text) {
		if (character === '\n') {
			lines++
			used = 0
		} else {
			// A tab reaches the next stop: at most this many cells.
			const cells = character === '\t' ? TAB_CELLS : cellsOf(character.codePointAt(0) as number)
			if (used + cells > width && used > 0) {
				lines++
				used = 0
			}
			used += cells
		}
		if (lines >= limit) {
			return limit
		}
	}
	return lines
}
