// The whole setup walked in Chromium against the real back end: `rudix-assistant
// --no-window` without mock mode, in a fixture home, flashing the simulated ROM loader
// (which comes back as a simulated firmware console), installing the `tapline` it
// packed, pairing with the simulated board and registering in the fixture home's AI
// clients, then verifying: the verify screen shows the board's real screenshot and the
// simulated phone reports the Home press.
//
// Needs RUDIX_ASSISTANT, TAPLINE_SIM_BIN, SIM_ROMLOADER and SIM_CONSOLE (set by CTest).
// A step that cannot run here stops the walk with the reason printed; exit code 77
// reports a skip when a needed program is missing.
//
// Everything the walk starts is stopped when it ends, passed or failed: the
// simulators, the assistant and the browser it started itself, and the agent CLI's
// daemon with the simulated board and decoders below it, which the walk finds by the
// fixture folder in their environment (the daemon runs detached from us).
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { STEP_TIMEOUT, WIDE, primary, railCurrent, see, startAssistant } from './lib.mjs';

const run = promisify(execFile);
const out = path.resolve(process.env.RUDIX_E2E_OUT ?? 'e2e-output');
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
// Flashing an 8 MiB image over a pseudo-terminal and the first board connection take
// their time on a loaded machine.
const LONG = 600_000;

const needed = { RUDIX_ASSISTANT: 'the assistant', TAPLINE_SIM_BIN: 'the simulated board', SIM_ROMLOADER: 'the simulated ROM loader', SIM_CONSOLE: 'the simulated console' };
for (const [name, what] of Object.entries(needed)) {
  if (!process.env[name] || !fs.existsSync(process.env[name])) {
    console.log(`skip: ${what} is not built (${name} unset or missing)`);
    process.exit(77);
  }
}
fs.mkdirSync(out, { recursive: true });

// A simulator that prints its port path as its first line and serves until its
// standard input closes.
async function startPortSim(bin, args) {
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${bin} printed no port`)), STEP_TIMEOUT);
    lines.once('line', (l) => { clearTimeout(timer); resolve(l.trim()); });
    child.once('exit', (code) => reject(new Error(`${bin} exited with ${code}`)));
  });
  return { port, stop: () => { child.stdin.end(); return new Promise((r) => child.exitCode !== null ? r() : child.once('exit', r)); } };
}

// Processes still running that belong to this walk: those whose environment names the
// fixture folder (the agent CLI, its daemon, the simulated board), and everything
// below them (decoders started with an environment of their own).
function processesOf(folder) {
  const table = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const env = fs.readFileSync(`/proc/${name}/environ`, 'utf8');
      const cmd = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
      table.set(Number(name), { ppid, ours: env.includes(folder) || cmd.includes(folder), cmd });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  const found = new Set([...table].filter(([, p]) => p.ours).map(([pid]) => pid));
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of table) if (!found.has(pid) && found.has(p.ppid)) { found.add(pid); grew = true; }
  }
  return [...found].map((pid) => ({ pid, cmd: table.get(pid).cmd }));
}

// Stops what processesOf finds: SIGTERM, then SIGKILL for what is still there once
// the others have gone. Resolves with what it had to stop.
async function stopProcessesOf(folder) {
  const left = processesOf(folder);
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
  for (const p of left) { try { process.kill(p.pid, 'SIGTERM'); } catch { /* already gone */ } }
  for (let i = 0; i < 100 && left.some((p) => alive(p.pid)); i++) await new Promise((r) => setTimeout(r, 50));
  for (const p of left) if (alive(p.pid)) { try { process.kill(p.pid, 'SIGKILL'); } catch { /* already gone */ } }
  return left;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-real-walk-'));
const home = path.join(root, 'home');
const tmp = path.join(root, 'tmp');
const nvs = path.join(root, 'nvs');
// The AI clients that detection finds in the fixture home: Cursor and Codex by their folders.
for (const dir of [home, tmp, path.join(home, '.cursor'), path.join(home, '.codex')]) fs.mkdirSync(dir, { recursive: true });
const agentBin = path.join(home, '.rudix-assistant', 'bin', 'tapline');
const agentEnv = {
  PATH: path.dirname(agentBin),
  TAPLINE_HOME: path.join(home, '.rudix-assistant', 'agent'),
  TAPLINE_SCREEN: 'airplay',
  TAPLINE_SIM: process.env.TAPLINE_SIM_BIN,
  CLI_SIM_NVS: nvs,
};

// The installed agent CLI, run the way the assistant runs it; its reply envelope.
async function tapline(args) {
  const r = await run(agentBin, args, { env: agentEnv, timeout: 120_000 }).catch((e) => e);
  return JSON.parse(r.stdout || '{}');
}

let shots = 0;
async function shot(page, name) {
  await page.screenshot({ path: path.join(out, `real-${String(++shots).padStart(2, '0')}-${name}.png`) });
}

// What the walk has started, stopped in reverse order however the walk ends.
const stops = [];
const problems = [];
const timings = {};
const timed = async (name, fn) => { const t0 = Date.now(); await fn(); timings[name] = Date.now() - t0; };
let page;

let failed = false;
try {
  const loader = await startPortSim(process.env.SIM_ROMLOADER, []);
  stops.push(['the simulated ROM loader', () => loader.stop()]);
  const console_ = await startPortSim(process.env.SIM_CONSOLE, ['--hidm=ble']);
  stops.push(['the simulated console', () => console_.stop()]);
  const env = { HOME: home, TMPDIR: tmp, PATH: '/usr/local/bin:/usr/bin:/bin', RUDIX_MOCK: '', RUDIX_MOCK_SCENARIO: '' };
  const be = await startAssistant({
    bin: process.env.RUDIX_ASSISTANT,
    env,
    args: [`--agent-test-env=TAPLINE_SIM=${process.env.TAPLINE_SIM_BIN}`, `--agent-test-env=CLI_SIM_NVS=${nvs}`,
      `--flash-test-board=${loader.port},${console_.port}`],
  });
  stops.push(['the assistant', () => be.close()]);
  // The agent CLI's daemon outlives the assistant: ask it to stop first (after the assistant).
  stops.splice(stops.length - 1, 0, ['the agent daemon', () => (fs.existsSync(agentBin) ? run(agentBin, ['daemon', 'stop'], { env: agentEnv, timeout: 60_000 }).catch(() => {}) : undefined)]);
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
  stops.push(['the browser', () => browser.close()]);
  page = await browser.newPage({ viewport: WIDE });
  page.on('pageerror', (e) => problems.push(String(e)));

  await page.goto(be.url);
  await see(page, '开始折腾');
  assert.ok(!(await page.locator('body').textContent()).includes('RUDIX ASSISTANT · 模拟'), 'not in mock mode');
  await shot(page, 'welcome');
  await primary(page, '开始折腾');
  await see(page, '你用的是哪种手机？');
  await primary(page, '就它了');  // iPhone, the board stays at the computer (Bluetooth)

  // The simulated loader is the one board on USB: chosen on its own, then flashed.
  await see(page, '给板子刷上固件。');
  assert.match(await railCurrent(page), /04\s*刷固件/);
  await shot(page, 'flash-ready');
  await primary(page, '开始刷写');
  await timed('flashMs', () => see(page, 'FLASH · DONE', LONG));
  await shot(page, 'flash-done');
  await primary(page, '下一步');

  await page.locator('[data-testid=qr]').waitFor({ timeout: STEP_TIMEOUT });
  await primary(page, '装好了');

  // Installs the packed agent CLI, scans for the simulated board and pairs with it.
  await primary(page, '扫描并配对', LONG);
  await timed('pairMs', () => see(page, '配上了。', LONG));
  const paired = await page.locator('.rows').textContent();
  const boardId = /（([0-9a-f]{12})）/.exec(paired)?.[1];
  assert.ok(boardId, `a paired board id is shown: ${paired}`);
  assert.ok(fs.existsSync(agentBin), 'the agent CLI is installed into the fixture home');
  await shot(page, 'pair');
  await primary(page, '下一步');

  // Phone setup: what the board's status shows is ticked off by itself; the rest the
  // user confirms with the guide's button, as on a real phone.
  await page.locator('.guide').waitFor({ timeout: STEP_TIMEOUT });
  const guideSteps = await page.locator('.guide-steps li').count();
  const confirmed = [];
  for (let i = 0; i < 2 * guideSteps; i++) {
    if (await page.locator('.primary-slot button.primary:not([disabled])').count()) break;
    const step = await page.locator('.guide').getAttribute('data-step').catch(() => null);
    if (!step) { await page.waitForTimeout(200); continue; }
    const moved = () => page.waitForFunction((s) => document.querySelector('.guide')?.getAttribute('data-step') !== s, step, { timeout: 5000 }).then(() => true, () => false);
    if (await moved()) continue;  // detected from the status
    confirmed.push(step);
    await page.locator('.guide button.secondary').click();
    await moved();
  }
  console.log(`phone setup: ${guideSteps} steps, confirmed by hand ${JSON.stringify(confirmed)}, the rest detected from the board's status`);

  // The keyboard/mouse link switch on the flashed board, found on USB by the paired
  // board's id (its USB MAC plus one): the console reports the new link, and the guide
  // starts again for USB.
  await page.getByLabel('USB 连手机').click();
  await page.waitForFunction(() => /第 7 步 · IPHONE · USB/.test(document.querySelector('.kicker')?.textContent ?? ''), null, { timeout: LONG });
  assert.equal(await page.locator('.pane .error').count(), 0, `the switch to USB succeeds: ${await page.locator('.pane').textContent()}`);
  for (let i = 0; i < 6 && !(await page.locator('.primary-slot button.primary:not([disabled])').count()); i++) {
    const step = await page.locator('.guide').getAttribute('data-step');
    const moved = () => page.waitForFunction((s) => document.querySelector('.guide')?.getAttribute('data-step') !== s, step, { timeout: 5000 }).then(() => true, () => false);
    if (await moved()) continue;
    await page.locator('.guide button.secondary').click();
    await moved();
  }
  await shot(page, 'phone-setup');
  await primary(page, '已完成手机设置');

  // Registration in the fixture home's AI clients. A file that does not parse is named
  // with where and what beside its path; once fixed, a new preview goes through.
  await see(page, '预览改动');
  const cursorFile = path.join(home, '.cursor', 'mcp.json');
  fs.writeFileSync(cursorFile, '{\n  "mcpServers": {},\n}\n');
  await page.getByRole('button', { name: '预览改动' }).click();
  const problem = page.locator('.patch[data-client=cursor] [data-testid=mcp-unparseable]');
  await problem.waitFor({ timeout: STEP_TIMEOUT });
  assert.match(await problem.textContent(), /line 3, column 1: trailing comma before '\}'/);
  assert.equal(fs.readFileSync(cursorFile, 'utf8'), '{\n  "mcpServers": {},\n}\n', 'the broken file is left alone');
  fs.writeFileSync(cursorFile, '{}\n');
  await page.locator('.patch[data-client=cursor] [data-testid=mcp-repreview]').click();
  await problem.waitFor({ state: 'detached', timeout: STEP_TIMEOUT });
  await page.locator('[data-testid=mcp-apply]').click();
  await see(page, '配置已写入');
  await shot(page, 'mcp');
  const cursor = JSON.parse(fs.readFileSync(path.join(home, '.cursor', 'mcp.json'), 'utf8'));
  assert.equal(cursor.mcpServers['rudix-assistant'].command, agentBin, 'Cursor starts the installed agent CLI');
  assert.deepEqual(cursor.mcpServers['rudix-assistant'].args, ['mcp']);
  const codex = fs.readFileSync(path.join(home, '.codex', 'config.toml'), 'utf8');
  assert.match(codex, /\[mcp_servers\.("?)rudix-assistant\1\]/);
  await primary(page, '继续验证连接');

  // Verification: the board's real screenshot, then Home on the simulated phone.
  const before = JSON.parse((await tapline(['device', 'send', 'sim', 'state'])).data?.reply ?? '{}');
  await page.getByRole('button', { name: '获取手机截图' }).click();
  const img = page.locator('[data-testid=phone-frame] img');
  await timed('screenshotMs', () => img.waitFor({ timeout: LONG }));
  const picture = await img.evaluate((el) => new Promise((resolve) => {
    const done = () => resolve({ w: el.naturalWidth, h: el.naturalHeight, png: el.src.startsWith('data:image/png;base64,iVBORw0KGgo') });
    if (el.complete) done(); else el.onload = done;
  }));
  assert.ok(picture.png && picture.w > 0 && picture.h > 0, `the screenshot is a real PNG: ${JSON.stringify(picture)}`);
  await page.getByRole('button', { name: '让鲁迪按一下主屏键' }).click();
  await page.getByRole('button', { name: '确认在已配对的手机上按主屏键' }).click();
  await timed('homeMs', () => see(page, '主屏键命令已成功执行。', LONG));
  const after = JSON.parse((await tapline(['device', 'send', 'sim', 'state'])).data?.reply ?? '{}');
  // The drawn phone lists the clicks it took (Home through the AssistiveTouch menu); a
  // phone without a picture counts Home requests.
  const homes = (s) => (s.home ?? 0) + (s.events ?? []).filter((e) => e.hit === 'menu:Home').length;
  assert.equal(homes(after), homes(before) + 1, `the simulated phone saw exactly one Home press: ${JSON.stringify(after)}`);
  assert.equal(after.view ?? 'home', 'home', 'the phone shows its home screen');
  await page.getByLabel('我已阅读并理解').check();
  await shot(page, 'verify');
  await primary(page, '完成部署');

  await see(page, '部署状态');
  await see(page, '在线', LONG);
  // The simulated board is reached through the simulator's own carrier, neither
  // Bluetooth nor Wi-Fi, so the tag may name no carrier; the board id it must name.
  assert.match(await page.locator('[data-testid=link-tag]').textContent(), new RegExp(`^LINK( · (BLE|WIFI))? · ${boardId}$`));
  await shot(page, 'dashboard');
  assert.deepEqual(problems, [], 'no script errors');
  console.log(`ok   realWalk (screenshot ${picture.w}x${picture.h}, board ${boardId})`);
} catch (e) {
  failed = true;
  console.log(`FAIL realWalk: ${e.stack ?? e}`);
  if (page) await shot(page, 'failure').catch(() => {});
} finally {
  console.log(`figures ${JSON.stringify(timings)}`);
  for (const [what, stop] of stops.reverse()) {
    await Promise.resolve().then(stop).catch((e) => console.log(`stopping ${what}: ${e}`));
  }
  // The daemon answers its stop request before it has closed its boards: give what
  // is still winding down a moment to end by itself.
  for (let i = 0; i < 150 && processesOf(root).length; i++) await new Promise((r) => setTimeout(r, 100));
  // Whatever is still running under the fixture (the daemon did not stop, or never
  // heard of it) is stopped here; a walk that leaves anything behind fails.
  const stragglers = await stopProcessesOf(root);
  if (stragglers.length) {
    console.log(`note: stopped what was still running after the walk: ${JSON.stringify(stragglers)}`);
  }
  const left = processesOf(root);
  if (left.length) {
    failed = true;
    console.log(`FAIL realWalk: processes left running: ${JSON.stringify(left)}`);
  }
  if (!failed) fs.rmSync(root, { recursive: true, force: true });
  else console.log(`fixture kept in ${root}`);
}
process.exit(failed ? 1 : 0);
