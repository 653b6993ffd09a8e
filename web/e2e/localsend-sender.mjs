// A LocalSend v2 sender written from the public protocol, to offer a file
// to the client the way another LocalSend app would: its own self-signed
// certificate (the fingerprint is the certificate's SHA-256), then
// POST /api/localsend/v2/prepare-upload with the device info and the file's
// metadata (answered once the receiving user decides), then
// POST /api/localsend/v2/upload with the file's token.
//
//   node e2e/localsend-sender.mjs HOST PORT FILE
//
// Loopback and test use only: the receiver's certificate is not pinned.

import { execFileSync } from 'node:child_process'
import { createHash, X509Certificate } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { request } from 'node:https'
import { tmpdir } from 'node:os'
import path from 'node:path'

// A throw-away certificate and key, made with openssl.
export function makeIdentity() {
	const dir = mkdtempSync(path.join(tmpdir(), 'localsend-sender-'))
	try {
		execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
			'-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=LocalSend sender'],
		{ stdio: 'ignore' })
		const cert = readFileSync(path.join(dir, 'cert.pem'), 'utf8')
		const key = readFileSync(path.join(dir, 'key.pem'), 'utf8')
		const fingerprint = new X509Certificate(cert).fingerprint256.replaceAll(':', '').toUpperCase()
		return { cert, key, fingerprint }
	} finally {
		rmSync(dir, { recursive: true, force: true })
	}
}

function post(target, route, query, body, identity, contentType) {
	return new Promise((resolve, reject) => {
		const search = new URLSearchParams(query).toString()
		const call = request({
			host: target.host, port: target.port, method: 'POST', path: `/api/localsend/v2/${route}${search ? `?${search}` : ''}`,
			cert: identity.cert, key: identity.key, rejectUnauthorized: false, timeout: 180_000,
			headers: { 'content-type': contentType, 'content-length': body.length },
		}, answer => {
			const chunks = []
			answer.on('data', chunk => chunks.push(chunk))
			answer.on('end', () => resolve({ status: answer.statusCode, body: Buffer.concat(chunks).toString('utf8') }))
		})
		call.on('timeout', () => call.destroy(new Error(`${route} timed out`)))
		call.on('error', reject)
		call.end(body)
	})
}

// Offers one file; answers the receiver's status codes and, when accepted,
// that of the upload.
export async function sendFile({ host, port, file, alias = 'LocalSend Sender', identity = makeIdentity() }) {
	const data = readFileSync(file)
	const info = {
		alias, version: '2.0', deviceModel: null, deviceType: 'headless', fingerprint: identity.fingerprint,
		port: 53317, protocol: 'https', download: false,
	}
	const offer = {
		info,
		files: {
			file1: {
				id: 'file1', fileName: path.basename(file), size: data.length, fileType: 'application/octet-stream',
				sha256: createHash('sha256').update(data).digest('hex'), preview: null,
			},
		},
	}
	const prepared = await post({ host, port }, 'prepare-upload', {}, Buffer.from(JSON.stringify(offer)), identity, 'application/json')
	if (prepared.status !== 200) {
		return { prepare: prepared.status }
	}
	const { sessionId, files } = JSON.parse(prepared.body)
	const uploaded = await post({ host, port }, 'upload', { sessionId, fileId: 'file1', token: files.file1 }, data, identity,
		'application/octet-stream')
	return { prepare: prepared.status, upload: uploaded.status }
}

if (process.argv[1] === import.meta.filename) {
	const [host, port, file] = process.argv.slice(2)
	process.stdout.write(`${JSON.stringify(await sendFile({ host, port: Number(port), file }))}\n`)
}
