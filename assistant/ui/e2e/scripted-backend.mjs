// A scripted stand-in for the assistant's back end that speaks the page bridge
// protocol (token, /session, /invoke, /events). It lets the page be walked in a browser without
// the native program; the same walk runs against the real `rudix-assistant
// --no-window` when RUDIX_ASSISTANT names it.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

// The board's USB serial number is its MAC; the id it pairs under is that MAC with the
// last byte plus one, which is how the link switch finds the paired board on USB.
const USB_MAC = 'a0b1c2d3e401';
const BOARD_ID = 'a0b1c2d3e402';
const idOfMac = (mac) => mac.slice(0, 10) + ((parseInt(mac.slice(10), 16) + 1) % 256).toString(16).padStart(2, '0');
const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.txt': 'text/plain; charset=utf-8', '.svg': 'image/svg+xml', '.ttf': 'font/ttf' };

export function startScriptedBackend({ dist, scenario = 'happy', home = '/home/tester' }) {
  const token = crypto.randomBytes(32).toString('hex');
  const streams = new Set();
  const calls = {};
  const state = {
    progress: { phone: null, link: null, steps: {}, completedAt: null },
    boards: [{ portId: '/dev/ttyACM0', label: 'XIAO ESP32S3', vid: 0x303a, pid: 0x841f, mode: 'running', serialNumber: USB_MAC }]
      .concat(scenario === 'two-devices' ? [{ portId: '/dev/ttyACM1', label: 'XIAO ESP32S3', vid: 0x303a, pid: 0x841f, mode: 'running', serialNumber: 'a0b1c2d3e4a0' }] : []),
    link: 'ble',
    bootFailures: scenario === 'bootstrap-fails-once' ? 1 : 0,
    paired: false,
    managed: new Set(),
  };
  const links = { version: 1795163400, source: 'https://github.com/orvena-ai/orvena/tree/3f9c2a71d4e8b05c6a19f7e2d83b4c5a6e0f1d29', updatedAt: '2026-11-20T08:30:00Z',
    links: { android: 'https://github.com/orvena-ai/orvena/releases/tag/android-app-0.2.4', docs: 'https://github.com/orvena-ai/orvena/blob/x/cli/README.zh-CN.md', iphone: 'https://testflight.apple.com/join/Rx7Kq2Ma', source: 'https://github.com/orvena-ai/orvena/tree/3f9c2a71d4e8b05c6a19f7e2d83b4c5a6e0f1d29' } };
  const status = () => ({ reachable: state.paired, paired: state.paired, boardId: state.paired ? BOARD_ID : null, name: state.paired ? 'Tapline E402' : null,
    firmware: state.paired ? '0.2.11' : null, mirroring: state.paired, frozen: false, busy: false, hid: { usb: false, ble: state.paired }, via: state.paired ? 'ble' : null, network: null });
  const emit = (event, payload) => { for (const s of streams) s.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`); };
  const fail = (kind) => ({ error: { kind, detail: '' } });
  const clients = () => ['claude-code', 'claude-desktop', 'codex', 'cursor'].map((id, i) => ({
    id, installed: i % 2 === 0, connected: state.managed.has(id), managed: state.managed.has(id), configPath: `${home}/.${id}/config.json` }));

  const commands = {
    app_bootstrap: () => {
      if (state.bootFailures > 0) { state.bootFailures--; return fail('config_write_failed'); }
      const p = state.progress;
      const resume = !p.completedAt && p.steps.plug?.done ? { boards: state.boards, cli: state.paired, paired: state.paired } : null;
      return { progress: p, manifest: { firmware: [{ target: 'iphone', version: '0.2.11', upstreamCommit: 'abc123', size: 1572864 }, { target: 'android', version: '0.2.10', upstreamCommit: 'abc124', size: 1048576 }], cli: { version: '1.4.0' } },
        homeDir: home, platform: 'linux', version: '0.1.0', verifiedCliVersion: state.paired ? '1.4.0' : null, mock: true, resume };
    },
    links_get: () => links,
    links_refresh: () => links,
    devices_list: () => state.boards,
    device_select: ({ portId }) => state.boards.find((b) => b.portId === portId) ?? fail('no_device'),
    flash_start: ({ target }) => {
      const jobId = 'job-' + crypto.randomBytes(4).toString('hex');
      const stages = ['verify_image', 'enter_bootloader', 'connect', 'erase', 'write', 'verify', 'reset'];
      let i = 0;
      const t = setInterval(() => {
        if (i < stages.length) { emit('flash://progress', { jobId, stage: stages[i], percent: Math.round((i / stages.length) * 100) }); i++; return; }
        clearInterval(t);
        emit('flash://done', scenario === 'wrong-chip' ? { jobId, ok: false, error: { kind: 'unsupported_chip', detail: '' } } : { jobId, ok: true, firmwareVersion: target === 'iphone' ? '0.2.11' : '0.2.10' });
      }, 60);
      return { jobId };
    },
    flash_cancel: () => null,
    cli_install: () => ({ path: `${home}/.rudix-assistant/bin/tapline`, version: '1.4.0' }),
    board_devices: () => [{ id: BOARD_ID, name: 'Tapline E402', paired: false }],
    board_pair: () => {
      if (scenario === 'pair-window-closed') return fail('pair_window_closed');
      state.paired = true;
      setTimeout(() => emit('board://status', status()), 50);
      return { boardId: BOARD_ID, name: 'Tapline E402' };
    },
    board_unpair: () => { state.paired = false; return null; },
    board_status: () => status(),
    board_wifi_join: () => ({ via: 'wifi' }),
    board_hid_mode: ({ mode }) => {
      const target = state.boards.filter((b) => b.mode === 'running' && b.serialNumber && idOfMac(b.serialNumber) === BOARD_ID);
      if (target.length !== 1) return fail(target.length ? 'multiple_devices' : 'no_device');
      state.link = mode;
      return null;
    },
    verify_screenshot: () => ({ pngBase64: PNG_1x1, width: 1, height: 1 }),
    verify_press_home: () => new Promise((resolve) => setTimeout(() => resolve(null), 1500)),  // a real press takes its time
    mcp_detect: () => clients(),
    mcp_generic_snippet: () => ({ json: JSON.stringify({ mcpServers: { 'rudix-assistant': { command: `${home}/.rudix-assistant/bin/tapline`, args: ['mcp'] } } }, null, 2) }),
    mcp_preview: ({ clientIds }) => clientIds.map((id) => ({ clientId: id, path: `${home}/.${id}/config.json`, before: '', after: `{"mcpServers":{"rudix-assistant":{"command":"${home}/.rudix-assistant/bin/tapline"}}}`,
      ...(scenario === 'bad-config' && id === 'codex' ? { error: { kind: 'config_unparseable', detail: '' } } : {}) })),
    mcp_apply: ({ clientIds }) => clientIds.map((id) => { state.managed.add(id); return { clientId: id, ok: true, backupPath: `${home}/.rudix-assistant/backups/${id}` }; }),
    mcp_restore_preview: ({ clientIds }) => clientIds.map((id) => ({ clientId: id, path: `${home}/.${id}/config.json`, before: '{"mcpServers":{"rudix-assistant":{}}}', after: '', removeFile: true })),
    mcp_restore_backup: ({ clientId }) => { state.managed.delete(clientId); return null; },
    mcp_remove: ({ clientIds }) => clientIds.map((id) => { state.managed.delete(id); return { clientId: id, ok: true }; }),
    progress_save: ({ progress }) => { state.progress = progress; return null; },
    progress_reset: () => { state.progress = { phone: null, link: null, steps: {}, completedAt: null }; return null; },
    diag_export: () => ({ zipPath: `${home}/.rudix-assistant/diagnostics/rudix-diagnostics-Ab12Cd.zip` }),
    open_external: () => null,
  };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const authorised = req.headers['x-rudix-token'] === token || url.searchParams.get('token') === token || (req.headers.cookie ?? '').includes(`rudix=${token}`);
    if (!authorised) { res.writeHead(403, { 'Content-Type': 'text/plain' }); res.end('forbidden'); return; }
    if (req.method === 'GET' && url.pathname === '/session') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify({ token }));
      return;
    }
    if (req.method === 'GET' && url.pathname === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': ping\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (req.method === 'POST' && url.pathname.startsWith('/invoke/')) {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const name = url.pathname.slice(8);
        calls[name] = (calls[name] ?? 0) + 1;
        const fn = commands[name];
        if (!fn) { res.writeHead(400, { 'Content-Type': 'application/json' }); res.end('{"bridgeError":"unknown command"}'); return; }
        Promise.resolve(fn(JSON.parse(body || '{}'))).then((out) => {
          if (out && out.error) { res.writeHead(409, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(out.error)); return; }
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(out ?? null));
        });
      });
      return;
    }
    const file = path.join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
    if (!file.startsWith(dist) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
    const origin = `http://127.0.0.1:${server.address().port}`;
    const headers = { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
      // The same policy the assistant serves the page under.
      'Content-Security-Policy': `default-src 'self'; connect-src 'self' ${origin}; img-src 'self' data:; style-src 'self'` };
    if (url.searchParams.get('token') === token) headers['Set-Cookie'] = `rudix=${token}; HttpOnly; SameSite=Strict; Path=/`;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    resolve({ url: `http://127.0.0.1:${port}/?token=${token}`, close: () => { for (const s of streams) s.destroy(); server.close(); }, state, calls, emit });
  }));
}
