// The page's method bridge, called over one kept-alive connection so that each timing is the
// call itself rather than a new TCP handshake.
import http from 'node:http';

export class Bridge {
  constructor(appURL) {
    const url = new URL(appURL);
    this.host = url.hostname;
    this.port = Number(url.port);
    this.key = url.searchParams.get('key');
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  }

  // Resolves with the method's result; rejects with its error text.
  call(method, ...args) {
    const body = JSON.stringify({ method, args });
    return new Promise((resolve, reject) => {
      const request = http.request(
        {
          host: this.host,
          port: this.port,
          path: '/bridge/call',
          method: 'POST',
          agent: this.agent,
          headers: {
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body),
            'X-Bridge-Key': this.key,
          },
        },
        (response) => {
          let text = '';
          response.setEncoding('utf8');
          response.on('data', (chunk) => (text += chunk));
          response.on('end', () => {
            if (response.statusCode !== 200) return reject(new Error(`${method}: HTTP ${response.statusCode}`));
            const reply = JSON.parse(text);
            if ('error' in reply) return reject(new Error(`${method}: ${reply.error}`));
            resolve(reply.result);
          });
        },
      );
      request.on('error', reject);
      request.end(body);
    });
  }

  // Milliseconds of each of n calls.
  async time(n, method, argsFor = () => []) {
    const times = [];
    for (let i = 0; i < n; i++) {
      const start = process.hrtime.bigint();
      await this.call(method, ...argsFor(i));
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    return times;
  }

  close() {
    this.agent.destroy();
  }
}

export async function bindingList(bridge) {
  const list = await bridge.call('ListActiveBindings');
  return Array.isArray(list) ? list : Object.values(list ?? {});
}
