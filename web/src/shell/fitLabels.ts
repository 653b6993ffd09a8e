// Shrinks each label whose text is wider than its box, in steps of 0.1 px,
// at most three passes; labels that fit keep the style sheet's size. Each
// pass measures every label before it changes any, so that a pass costs
// the page one layout rather than one per label it shrinks (this runs in
// the frame that first paints the shell).
export const FIT_PASSES = 3

// The room inside a label's padding and the width of its text.
function measure(label: HTMLElement): { available: number, text: number } {
	const style = getComputedStyle(label)
	const available = label.clientWidth - parseFloat(style.paddingLeft || '0') - parseFloat(style.paddingRight || '0')
	const range = document.createRange()
	range.selectNodeContents(label)
	return { available, text: range.getBoundingClientRect().width }
}

export function fitLabels(labels: HTMLElement[]): void {
	for (const label of labels) {
		label.style.fontSize = ''
	}
	for (let pass = 0; pass < FIT_PASSES; pass++) {
		const sizes = labels.map(label => {
			const { available, text } = measure(label)
			if (available > 0 && text > available) {
				const size = parseFloat(getComputedStyle(label).fontSize)
				return `${Math.max(0.1, Math.floor(size * (available - 0.5) / text * 10) / 10)}px`
			}
			return null
		})
		if (sizes.every(size => size === null)) {
			return
		}
		labels.forEach((label, i) => {
			const size = sizes[i]
			if (size) {
				label.style.fontSize = size
			}
		})
	}
}

// Which of the labels show less than their text, all read in one layout.
export function cutLabels(labels: HTMLElement[]): boolean[] {
	return labels.map(label => {
		const { available, text } = measure(label)
		return available > 0 && text > available + 0.5
	})
}
