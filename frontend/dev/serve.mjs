// Serves frontend/dist with the stub bridge: node dev/serve.mjs [port]
// Environment: STUB_DEBUG=1, STUB_HOME_VERSION=2.0, STUB_HOME_PROTOCOL=2.
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createStubBridge } from './stub-bridge.mjs'

const distDir = fileURLToPath(new URL('../dist/', import.meta.url))
const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
}

export const devKey = 'dev-key'

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => resolve(body))
    req.on('error', reject)
  })
}

export function startServer({ port = 0, bridge = createStubBridge() } = {}) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    if (url.pathname.startsWith('/bridge/')) {
      if (req.headers['x-bridge-key'] !== devKey) {
        res.writeHead(403, 'Forbidden').end()
        return
      }
      const body = JSON.parse((await readBody(req)) || '{}')
      if (url.pathname === '/bridge/event') {
        res.writeHead(204).end()
        return
      }
      let answer
      try {
        answer = { result: (await bridge.call(body.method, body.args ?? [])) ?? null }
      } catch (err) {
        answer = { error: err.message }
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer))
      return
    }
    const path = normalize(url.pathname === '/' ? '/index.html' : url.pathname)
    try {
      const data = await readFile(join(distDir, path))
      res.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' }).end(data)
    } catch {
      res.writeHead(404).end()
    }
  })
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)))
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const bridge = createStubBridge({
    debug: process.env.STUB_DEBUG === '1',
    homeVersion: process.env.STUB_HOME_VERSION ?? '1.0',
    homeProtocol: Number(process.env.STUB_HOME_PROTOCOL ?? 1),
  })
  const server = await startServer({ port: Number(process.argv[2] ?? 0), bridge })
  console.log(`http://127.0.0.1:${server.address().port}/?key=${devKey}`)
}
