// Walks the wizard in Chromium the way a user does: the whole happy setup from the
// welcome screen to verification, keyboard-only on one screen, the dashboard's
// shortcuts, restore, a failing scenario and resume after a restart. Screenshots of
// every screen go to RUDIX_E2E_OUT.
//
// Back end: the real `rudix-assistant --no-window` in mock mode when RUDIX_ASSISTANT
// names it, otherwise the scripted back end of this folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startScriptedBackend } from './scripted-backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(process.env.RUDIX_UI_DIST ?? path.join(here, '..', 'dist'));
const out = path.resolve(process.env.RUDIX_E2E_OUT ?? path.join(here, '..', 'e2e-output'));
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const STEP_TIMEOUT = 30_000;
fs.mkdirSync(out, { recursive: true });

async function startReal(scenario, tmp) {
  const child = spawn(process.env.RUDIX_ASSISTANT, ['--no-window'], {
    env: { ...process.env, RUDIX_MOCK: '1', RUDIX_MOCK_SCENARIO: scenario, TMPDIR: tmp },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('no URL from rudix-assistant')), STEP_TIMEOUT);
    child.stdout.on('data', (d) => {
      text += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)\r?\n/.exec(text);  // the whole line, not a chunk of it
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error(`rudix-assistant exited with ${code}`)));
  });
  return { url, close: () => child.kill('SIGTERM') };
}

async function backend(scenario, tmp) {
  return process.env.RUDIX_ASSISTANT ? startReal(scenario, tmp) : startScriptedBackend({ dist, scenario });
}

const consoleProblems = [];
function watchConsole(page) {
  page.on('console', (m) => { if (m.type() === 'error') consoleProblems.push(m.text()); });
  page.on('pageerror', (e) => consoleProblems.push(String(e)));
}

const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
const figures = {};
let shots = 0;

async function shot(page, name) {
  await page.screenshot({ path: path.join(out, `${String(++shots).padStart(2, '0')}-${name}.png`) });
}
async function primary(page, text) {
  const button = page.locator('.primary-slot button.primary');
  await button.filter({ hasText: text }).waitFor({ timeout: STEP_TIMEOUT });
  await page.waitForFunction((t) => { const b = document.querySelector('.primary-slot button.primary'); return b && !b.disabled && b.textContent.includes(t); }, text, { timeout: STEP_TIMEOUT });
  await button.click();
}
async function see(page, text) {
  await page.getByText(text, { exact: false }).first().waitFor({ timeout: STEP_TIMEOUT });
}
async function railCurrent(page) {
  return (await page.locator('.rail li.current').textContent())?.trim();
}

async function happyWalk() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-e2e-'));
  const be = await backend('happy', tmp);
  const page = await browser.newPage({ viewport: { width: 1120, height: 720 } });
  watchConsole(page);
  try {
    await page.goto(be.url);
    await see(page, '开始折腾');
    figures.firstContentfulPaintMs = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null);
    assert.equal(new URL(page.url()).search, '', 'the token is removed from the address bar');
    assert.equal(await page.title(), '鲁迪助手');
    await shot(page, 'welcome');

    // Keyboard only: Tab to the primary button and press Enter.
    let focused = '';
    for (let i = 0; i < 40 && !focused.includes('开始折腾'); i++) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => document.activeElement?.textContent ?? '');
    }
    assert.ok(focused.includes('开始折腾'), 'the primary button is reachable with Tab');
    await page.keyboard.press('Enter');
    await see(page, '你用的是哪种手机？');
    assert.match(await railCurrent(page), /02\s*选手机/);
    await shot(page, 'phone');
    await primary(page, '就它了');

    // One board plugged in: selected automatically, straight on to flashing.
    await see(page, '给板子刷上固件。');
    await shot(page, 'flash-ready');
    await primary(page, '开始刷写');
    await see(page, 'FLASH · DONE');
    await shot(page, 'flash-done');
    await primary(page, '下一步');

    await page.locator('[data-testid=qr]').waitFor({ timeout: STEP_TIMEOUT });
    assert.match(await page.locator('[data-testid=app-link]').textContent(), /testflight\.apple\.com\/join\/…/);
    await shot(page, 'app');
    await primary(page, '装好了');

    await primary(page, '扫描并配对');
    await see(page, '配上了。');
    assert.match(await page.locator('.rows').textContent(), /已配对 .+（[0-9a-f]{12}）/);
    await shot(page, 'pair');
    await primary(page, '下一步');

    await see(page, '我已打开辅助触控');
    // The Wi-Fi password is gone from the page as soon as it is submitted.
    await page.getByRole('button', { name: '让板子加入家里的 Wi-Fi' }).click();
    await page.getByLabel('2.4 GHz Wi-Fi 名称').fill('home-2g');
    await page.getByLabel('Wi-Fi 密码').fill('secret-pass');
    await page.getByRole('button', { name: '加入 Wi-Fi' }).click();
    await see(page, '开发板已通过 Wi-Fi 连上电脑。');
    assert.equal(await page.locator('input[type=password]').count(), 0, 'the form is closed after joining');
    await page.getByRole('button', { name: '我已打开辅助触控' }).click();
    await shot(page, 'phone-setup');
    await primary(page, '已完成手机设置');  // Bluetooth and mirroring are detected from the status

    await see(page, '预览改动');
    for (const p of await page.locator('.clients .path').allTextContents()) assert.match(p, /^~\//, 'config paths are home-masked');
    await page.getByRole('button', { name: '预览改动' }).click();
    await page.locator('[data-testid=mcp-apply]').click();
    await see(page, '配置已写入');
    await shot(page, 'mcp');
    await primary(page, '继续验证连接');

    await page.getByRole('button', { name: '获取手机截图' }).click();
    await page.locator('[data-testid=phone-frame] img').waitFor({ timeout: STEP_TIMEOUT });
    await page.getByRole('button', { name: '让鲁迪按一下主屏键' }).click();
    await page.getByRole('button', { name: '确认在已配对的手机上按主屏键' }).click();
    await see(page, '主屏键命令已成功执行。');
    await page.getByLabel('我已阅读并理解').check();
    await shot(page, 'verify');
    await primary(page, '完成部署');

    await see(page, '部署状态');
    await see(page, '在线');
    assert.match(await page.locator('[data-testid=link-tag]').textContent(), /^LINK · (BLE|WIFI) · [0-9a-f]{12}$/);
    assert.equal(await page.locator('.big-number').textContent(), 'OK');
    await page.locator('[data-testid=export]').click();
    await see(page, '已导出到 ~/.rudix-assistant/diagnostics/');
    await shot(page, 'dashboard');

    // Shortcut: reflash opens plug with the return marker; finishing returns to the dashboard.
    await page.locator('[data-testid=reflash]').click();
    await see(page, '给板子刷上固件。');
    await primary(page, '开始刷写');
    await primary(page, '下一步');
    await see(page, '部署状态');

    // Restore the managed clients.
    await page.locator('.dashboard [data-testid=restore-open]').click();
    await see(page, '核对每个文件的路径和还原前后的配置，确认后执行。');
    await shot(page, 'restore');
    await page.getByRole('button', { name: '确认还原以上可还原的配置' }).click();
    await see(page, '当前没有由鲁迪助手管理的客户端配置。');

    await page.getByRole('button', { name: '设置', exact: true }).first().click();
    await see(page, '维护与还原。');
    await shot(page, 'settings');
    await page.getByRole('button', { name: '关于与许可证' }).first().click();
    await see(page, '固件对应源码为下方固定提交。');
    await page.getByText('FFmpeg-source.txt').click();
    await see(page, 'FFmpeg 7.1.2');
    await shot(page, 'about');
    assert.deepEqual(consoleProblems, [], 'no script errors and no content-policy refusals');
  } finally {
    await page.close();
    be.close();
  }
}

async function failingFlash() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-e2e-'));
  const be = await backend('wrong-chip', tmp);
  const page = await browser.newPage({ viewport: { width: 1120, height: 720 } });
  try {
    await page.goto(be.url);
    await primary(page, '开始折腾');
    await primary(page, '就它了');
    await primary(page, '开始刷写');
    await see(page, '这块板的芯片或闪存不受支持，请使用至少 8 MB 闪存的 ESP32-S3。');
    await see(page, 'FLASH · INTERRUPTED');
    await shot(page, 'flash-failed');
    // This kind sends the user back to the board; the one board there is taken again at once.
    await primary(page, '更换开发板后重试');
    await see(page, 'FLASH · READY');
    // Restart: plug was done and one board is there, so it is selected and flashing is offered.
    await page.close();
    const again = await browser.newPage({ viewport: { width: 1120, height: 720 } });
    await again.goto(be.url);
    await see(again, '给板子刷上固件。');
    assert.match(await railCurrent(again), /04\s*刷固件/);
    await again.close();
  } finally {
    be.close();
  }
}

async function twoDevices() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-e2e-'));
  const be = await backend('two-devices', tmp);
  const page = await browser.newPage({ viewport: { width: 1120, height: 720 } });
  try {
    await page.goto(be.url);
    await primary(page, '开始折腾');
    await primary(page, '就它了');
    await see(page, '这次刷哪块板子？');
    const choices = page.locator('.choices button');
    assert.equal(await choices.count(), 2, 'two boards are never chosen automatically');
    await shot(page, 'plug-two-devices');
    await choices.first().click();
    await see(page, '给板子刷上固件。');
  } finally {
    await page.close();
    be.close();
  }
}

async function pairWindowClosed() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-e2e-'));
  const be = await backend('pair-window-closed', tmp);
  const page = await browser.newPage({ viewport: { width: 1120, height: 720 } });
  try {
    await page.goto(be.url);
    await primary(page, '开始折腾');
    await primary(page, '就它了');
    await primary(page, '开始刷写');
    await primary(page, '下一步');
    await primary(page, '装好了');
    await primary(page, '扫描并配对');
    await see(page, '板子只在通电后的 3 分钟内接受配对。');
    await see(page, 'TIMEOUT');
    assert.ok(await page.locator('.primary-slot button').filter({ hasText: '再次扫描' }).isVisible());
    await shot(page, 'pair-window-closed');
    if (be.emit) {
      // Unplugging and plugging the board back in scans again without a click.
      const before = be.calls.board_devices;
      const board = { portId: '/dev/ttyACM0', label: 'XIAO ESP32S3' };
      be.emit('device://changed', [board, { portId: '/dev/ttyACM1', label: 'XIAO ESP32S3' }]);
      await page.waitForTimeout(500);
      assert.equal(be.calls.board_devices, before, 'a second board alone starts nothing');
      be.emit('device://changed', []);
      be.emit('device://changed', [board]);
      await page.waitForFunction(() => document.body.textContent.includes('TIMEOUT'), null, { timeout: STEP_TIMEOUT });
      for (let i = 0; i < 50 && be.calls.board_devices === before; i++) await page.waitForTimeout(100);
      assert.equal(be.calls.board_devices, before + 1, 're-plugging starts a new scan');
    }
  } finally {
    await page.close();
    be.close();
  }
}

const walks = { happyWalk, failingFlash, twoDevices, pairWindowClosed };
let failed = 0;
for (const [name, walk] of Object.entries(walks)) {
  try {
    await walk();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
  }
}
await browser.close();
console.log(`figures ${JSON.stringify(figures)}`);
console.log(`screenshots in ${out}`);
process.exit(failed ? 1 : 0);
