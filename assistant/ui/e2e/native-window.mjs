// The page in our own native window (WebKitGTK) on a private Xvfb display: the real
// `rudix-assistant` in mock mode opens its window; its start-up trace reports where
// the first screen's drawings were laid out, and the mascot must lie inside its ring
// at a real size (WebKit sizes an SVG without width and height differently from
// Chromium, so the browser walks cannot show this). Everything started is stopped.
//
// Needs RUDIX_ASSISTANT and Xvfb; exit code 77 reports a skip without them.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const bin = process.env.RUDIX_ASSISTANT;
if (!bin || !fs.existsSync(bin) || spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) {
  console.log('skip: needs RUDIX_ASSISTANT and Xvfb (xvfb, scripts/setup)');
  process.exit(77);
}
const LIMIT_MS = 300_000;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-native-window-'));
const stops = [];
let failed = false;
try {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const xExited = new Promise((r) => x.once('exit', r));
  stops.push(() => { if (x.exitCode === null) x.kill('SIGTERM'); return xExited; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
    xExited.then((code) => reject(new Error(`Xvfb exited with ${code}`)));
  });

  const app = spawn(bin, [], {
    env: { ...process.env, HOME: path.join(tmp, 'home'), TMPDIR: tmp, DISPLAY: display, RUDIX_MOCK: '1', RUDIX_MOCK_SCENARIO: 'happy', RUDIX_WINDOW_TRACE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const appExited = new Promise((r) => app.once('exit', r));
  stops.push(() => { if (app.exitCode === null) app.kill('SIGTERM'); return appExited; });
  const layout = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the window never reported its first screen')), LIMIT_MS);
    readline.createInterface({ input: app.stderr }).on('line', (line) => {
      const m = /^rudix-window: \d+ ms layout (.+)$/.exec(line);
      if (m) { clearTimeout(timer); resolve(JSON.parse(m[1])); }
    });
    appExited.then((code) => { clearTimeout(timer); reject(new Error(`rudix-assistant exited with ${code}`)); });
  });
  const [mx, my, mw, mh] = layout.mascot;
  const [rx, ry, rw, rh] = layout.ring;
  assert.ok(mw >= rw * 0.5 && mh >= rh * 0.5, `the mascot is drawn at a real size: ${JSON.stringify(layout)}`);
  assert.ok(mx >= rx && my >= ry && mx + mw <= rx + rw && my + mh <= ry + rh, `the mascot lies inside its ring: ${JSON.stringify(layout)}`);
  console.log(`ok   nativeWindow (mascot ${mw}x${mh} in ring ${rw}x${rh})`);
} catch (e) {
  failed = true;
  console.log(`FAIL nativeWindow: ${e.stack ?? e}`);
} finally {
  for (const stop of stops.reverse()) await stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
