// First paint of the wizard page in Chromium: for each run a fresh `rudix-assistant
// --no-window` (mock mode, fresh fixture home) and a fresh browser context (empty
// cache); once the bridge has answered its first request, the page is loaded and we
// read first contentful paint and the moment the welcome screen's button is there,
// both from the page's navigation start. Prints figures; asserts nothing about speed.
//
//   RUDIX_ASSISTANT=path/to/rudix-assistant [CHROMIUM=...] [BENCH_RUNS=15] node first_paint_bench.mjs
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { VIEWPORT, startAssistant } from '../e2e/lib.mjs';

const bin = process.env.RUDIX_ASSISTANT;
if (!bin || !fs.existsSync(bin)) {
  console.log('skip first_paint_bench: RUDIX_ASSISTANT does not name the built rudix-assistant');
  process.exit(0);
}
const runs = Number(process.env.BENCH_RUNS ?? 15);

// Resolves once the bridge serves the page (one GET with the token).
function bridgeAnswers(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => { res.resume(); res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`bridge answered ${res.statusCode}`)))); }).on('error', reject);
  });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p90: q(0.9), min: s[0], max: s[s.length - 1] };
};
const round = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, Math.round(v * 10) / 10]));

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const load = os.loadavg();
const fcp = [];
const ready = [];
for (let i = 0; i < runs; i++) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-fcp-'));
  const be = await startAssistant({ bin, env: { RUDIX_MOCK: '1', RUDIX_MOCK_SCENARIO: 'happy', TMPDIR: tmp } });
  try {
    await bridgeAnswers(be.url);
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await context.newPage();
    await page.goto(be.url);
    await page.getByText('开始折腾').first().waitFor({ timeout: 30_000 });
    const t = await page.evaluate(() => ({
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      ready: performance.now(),
    }));
    fcp.push(t.fcp);
    ready.push(t.ready);
    await context.close();
  } finally {
    await be.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}
await browser.close();
console.log(`first_paint_bench: ${runs} runs, load average ${load.map((x) => x.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
console.log(`  first contentful paint ms ${JSON.stringify(round(stats(fcp)))}`);
console.log(`  welcome screen ready ms   ${JSON.stringify(round(stats(ready)))}`);
