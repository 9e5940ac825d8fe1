// First paint in our native window: for each run a fresh `rudix-assistant` (mock
// mode, fresh fixture home) with its WebKitGTK window on a private Xvfb display; the
// time from starting the process to the first screen's primary button drawn in the
// window (the window's own start-up trace, RUDIX_WINDOW_TRACE=1, reports that moment
// and the milestones before it). Prints figures; asserts nothing about speed.
//
//   RUDIX_ASSISTANT=path/to/rudix-assistant [BENCH_RUNS=9] node native_paint_bench.mjs
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const bin = process.env.RUDIX_ASSISTANT;
if (!bin || !fs.existsSync(bin)) {
  console.log('skip native_paint_bench: RUDIX_ASSISTANT does not name the built rudix-assistant');
  process.exit(0);
}
if (spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) {
  console.log('skip native_paint_bench: Xvfb is missing (xvfb, scripts/setup)');
  process.exit(0);
}
const runs = Number(process.env.BENCH_RUNS ?? 9);
const LIMIT_MS = 120_000;

// A private X display; resolves with its name and a stop function.
async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
    x.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => new Promise((r) => { if (x.exitCode !== null) r(); else { x.once('exit', r); x.kill('SIGTERM'); } }) };
}

// One start of the program; resolves with the milestones (ms) it traced, and the
// total measured from here, once the first screen is painted. The program is stopped.
async function oneRun(display, home) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-native-paint-'));
  const t0 = performance.now();
  const child = spawn(bin, [], {
    env: { ...process.env, HOME: home, TMPDIR: tmp, DISPLAY: display, RUDIX_MOCK: '1', RUDIX_MOCK_SCENARIO: 'happy', RUDIX_WINDOW_TRACE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((r) => child.once('exit', r));
  const marks = {};
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no first paint within ${LIMIT_MS} ms`)), LIMIT_MS);
      readline.createInterface({ input: child.stderr }).on('line', (line) => {
        const m = /^rudix-window: (\d+) ms (.+)$/.exec(line);
        if (!m) return;
        marks[m[2]] = Number(m[1]);
        if (m[2] === 'first screen painted') { clearTimeout(timer); marks.total = performance.now() - t0; resolve(); }
      });
      exited.then(() => { clearTimeout(timer); reject(new Error('the program ended before its first paint')); });
    });
  } finally {
    if (child.exitCode === null) child.kill('SIGTERM');
    await exited;
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return marks;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const x = await startXvfb();
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-native-home-'));
const all = [];
const load = os.loadavg();
try {
  for (let i = 0; i < runs; i++) all.push(await oneRun(x.display, home));
} finally {
  await x.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
const names = Object.keys(all[0]).filter((k) => k !== 'total');
console.log(`native_paint_bench: ${runs} runs under Xvfb, load average ${load.map((v) => v.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
console.log(`  process start to first screen painted ms: median ${Math.round(median(all.map((m) => m.total)))}, first run ${Math.round(all[0].total)}, all ${JSON.stringify(all.map((m) => Math.round(m.total)))}`);
console.log(`  median milestones ms since the program's start: ${JSON.stringify(Object.fromEntries(names.map((n) => [n, median(all.map((m) => m[n] ?? NaN))])))}`);
