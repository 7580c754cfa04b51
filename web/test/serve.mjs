// A static server for the page on 127.0.0.1: files of one folder only, with
// the page's Content-Security-Policy as a header too, which also covers the
// worker (a worker takes the policy of its own response, not the page's).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

export const policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; " +
    "object-src 'none'; base-uri 'none'; form-action 'none'";
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
                '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm', '.svg': 'image/svg+xml' };

export function serve(folder) {
    const root = normalize(folder + sep);
    const server = createServer(async (request, response) => {
        const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
        const file = normalize(join(root, path === '/' ? 'index.html' : path));
        if (request.method !== 'GET' || !file.startsWith(root) || !types[extname(file)]) {
            response.writeHead(404).end();
            return;
        }
        try {
            const body = await readFile(file);
            response.writeHead(200, { 'Content-Type': types[extname(file)],
                                      'Content-Security-Policy': policy, 'Cache-Control': 'no-store' });
            response.end(body);
        } catch {
            response.writeHead(404).end();
        }
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () =>
        resolve({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })));
}
