// A share link ("vless://…#Telegram:"): a line YAML would read as a key
// when its name or a value holds a colon and a space.
const SHARE_LINK = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/\S/

// A text most of whose lines are share links (blank and comment lines
// aside): a link list, judged on the whole text, whatever one line of it
// looks like to YAML. No line of a YAML or JSON document starts so.
export function isShareLinkList(text: string): boolean {
	const lines = text.replace(/^\uFEFF/, '').split(/\r?\n/).map(line => line.trim())
		.filter(line => line !== '' && !line.startsWith('#') && !line.startsWith('//'))
	const links = lines.filter(line => SHARE_LINK.test(line)).length
	return links > 0 && links > lines.length - links
}
