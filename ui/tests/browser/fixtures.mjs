// Helpers of the browser check: a static server for dist/ that answers like
// the desktop shell (policy header, fallback to the page), and a real VNC
// server behind websockify on loopback.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createConnection, createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';

export const POLICY =
  "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:*; " +
  "img-src 'self' data: blob: http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; font-src 'self'; " +
  "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

const TYPES = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.png', 'image/png'],
  ['.woff2', 'font/woff2'],
  ['.txt', 'text/plain; charset=utf-8'],
]);

function listFiles(root, folder = '') {
  return readdirSync(join(root, folder)).flatMap((name) => {
    const rel = folder ? `${folder}/${name}` : name;
    return statSync(join(root, rel)).isDirectory() ? listFiles(root, rel) : [rel];
  });
}

export function scriptHashes(dist) {
  return listFiles(dist)
    .filter((file) => file.endsWith('.js'))
    .map((file) => `'sha256-${createHash('sha256').update(readFileSync(join(dist, file))).digest('base64')}'`)
    .sort();
}

// `prepare`, when given, is a classic script that the page loads before its
// module, as the shell's own start script runs before page scripts; for
// browsers that cannot add an init script themselves.
export function serveDist(dist, prepare = null) {
  const policy = POLICY.replace("script-src 'self'", `script-src 'self' ${scriptHashes(dist).join(' ')}`);
  const server = createServer((request, response) => {
    if (prepare !== null && request.url === '/__check/prepare.js') {
      response.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      response.end(prepare);
      return;
    }
    let path = decodeURIComponent((request.url ?? '/').split(/[?#]/)[0]).replace(/\/$/, '').replace(/^\//, '');
    if (path === '') path = 'index.html';
    const candidates = [path, `${path}.html`, `${path}/index.html`, 'index.html'];
    const found = candidates.map((candidate) => normalize(candidate)).find((candidate) => {
      if (candidate.startsWith('..')) return false;
      const file = join(dist, candidate);
      return existsSync(file) && statSync(file).isFile();
    });
    const headers = { 'Content-Type': TYPES.get(extname(found)) ?? 'application/octet-stream' };
    if (found.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers);
    let body = readFileSync(join(dist, found));
    if (prepare !== null && found === 'index.html') {
      body = body.toString('utf8').replace('<script type="module"', '<script src="/__check/prepare.js"></script>\n  <script type="module"');
    }
    response.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port }));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createTcpServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms = 10000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const open = await new Promise((resolve) => {
      const socket = createConnection({ host: '127.0.0.1', port }, () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`Port ${port} öffnet sich nicht`);
}

function freeDisplay() {
  for (let display = 60; display < 120; display += 1) {
    if (!existsSync(`/tmp/.X11-unix/X${display}`) && !existsSync(`/tmp/.X${display}-lock`)) return display;
  }
  throw new Error('kein freies Display');
}

// Xvnc with VNC authentication, something to look at, and websockify in
// front of it. Returns the WebSocket URL and a stop function.
export async function startVncPeer(password) {
  const folder = mkdtempSync(join(tmpdir(), 'vantiro-vnc-'));
  const passwordFile = join(folder, 'passwd');
  writeFileSync(passwordFile, execFileSync('vncpasswd', ['-f'], { input: `${password}\n` }));
  const display = freeDisplay();
  const rfbPort = await freePort();
  const wsPort = await freePort();
  const children = [];
  const run = (command, args, env = {}) => {
    const child = spawn(command, args, { stdio: 'ignore', env: { ...process.env, ...env } });
    children.push(child);
    return child;
  };
  run('Xvnc', [`:${display}`, '-rfbport', String(rfbPort), '-localhost', '-SecurityTypes', 'VncAuth', '-PasswordFile', passwordFile, '-geometry', '1024x640', '-depth', '24']);
  await waitForPort(rfbPort);
  const env = { DISPLAY: `:${display}` };
  try {
    execFileSync('xsetroot', ['-solid', '#2d6a8f'], { env: { ...process.env, ...env } });
  } catch {
    // Only decoration.
  }
  run('xterm', ['-geometry', '70x14+120+120', '-fa', 'DejaVu Sans Mono', '-fs', '14', '-e', 'sh', '-c', 'echo "Visualisierung Wehranlage – Testbild"; sleep 600'], env);
  run('websockify', [`127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`]);
  await waitForPort(wsPort);
  return {
    wsUrl: `ws://127.0.0.1:${wsPort}/token`,
    stop() {
      for (const child of children.reverse()) child.kill('SIGTERM');
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

const PICTURES = ['blue.jpg', 'amber.jpg'].map((name) => readFileSync(new URL(`./pictures/${name}`, import.meta.url)));

// The camera proxy as the page sees it: /{token}/{grid|live}/{id}?t= answers
// an endless multipart stream of two alternating 400 × 300 JPEGs (or 502 for
// a camera in `broken`, nothing at all for one in `silent`, as for a camera
// that does not answer), /{token}/end/{kind}/{id}?t= answers 204. Every
// request is recorded in `seen` as {kind, id, t, end}.
export function startCameraProxy({ broken = [], silent = [] } = {}) {
  const token = 'cafe';
  const seen = [];
  const open = new Set();
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const parts = url.pathname.split('/').slice(1).map(decodeURIComponent);
    const end = parts[1] === 'end';
    if (end) parts.splice(1, 1);
    if (parts.length !== 3 || parts[0] !== token || !['grid', 'live'].includes(parts[1])) {
      response.writeHead(403).end('forbidden');
      return;
    }
    seen.push({ kind: parts[1], id: parts[2], t: url.searchParams.get('t'), end });
    if (end) {
      response.writeHead(204, { 'Cache-Control': 'no-store' }).end();
      return;
    }
    if (silent.includes(parts[2])) {
      open.add(response);
      response.on('close', () => open.delete(response));
      return;
    }
    if (broken.includes(parts[2])) {
      response.writeHead(502, { 'Content-Type': 'text/plain; charset=utf-8' }).end('Kamera meldet HTTP 500');
      return;
    }
    response.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=vantiroframe', 'Cache-Control': 'no-store' });
    let n = 0;
    const send = () => {
      const jpeg = PICTURES[n++ % 2];
      response.write(`--vantiroframe\r\nContent-Type: image/jpeg\r\nContent-Length: ${jpeg.length}\r\n\r\n`);
      response.write(jpeg);
      response.write('\r\n');
    };
    send();
    const timer = setInterval(send, 200);
    open.add(response);
    response.on('close', () => {
      clearInterval(timer);
      open.delete(response);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        baseUrl: `http://127.0.0.1:${server.address().port}/${token}`,
        seen,
        pictures: () => seen.filter((request) => !request.end),
        ends: () => seen.filter((request) => request.end),
        stop() {
          for (const response of open) response.destroy();
          server.close();
        },
      }),
    );
  });
}
