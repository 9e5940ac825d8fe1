// Walks the wizard in Chromium the way a user does: the whole happy setup from the
// welcome screen to verification by pointer (in a wide and in the smallest supported
// window, checking the layout of every screen) and again by keyboard alone, the
// dashboard's shortcuts, restore, failing scenarios, resume after the program itself
// restarts, and the page inside our native window. Screenshots of every screen go to
// RUDIX_E2E_OUT.
//
// Back end: the real `rudix-assistant --no-window` in mock mode when RUDIX_ASSISTANT
// names it, otherwise the scripted back end of this folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startScriptedBackend } from './scripted-backend.mjs';
import { NARROW, primaryReady, STEP_TIMEOUT, VIEWPORT, WIDE, assertLayout, buttonsNamed, here, keyTo, keyToTarget, primary, railCurrent, readQr, see, startAssistant, startWithOpener } from './lib.mjs';

const dist = path.resolve(process.env.RUDIX_UI_DIST ?? path.join(here, '..', 'dist'));
const out = path.resolve(process.env.RUDIX_E2E_OUT ?? path.join(here, '..', 'e2e-output'));
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const real = !!process.env.RUDIX_ASSISTANT;
fs.mkdirSync(out, { recursive: true });

// The mock back end of one scenario; its fixture home lives under `tmp`, so a second
// start on the same `tmp` continues where the first one stopped.
async function backend(scenario, tmp) {
  if (!real) return startScriptedBackend({ dist, scenario });
  return startAssistant({ bin: process.env.RUDIX_ASSISTANT, env: { RUDIX_MOCK: '1', RUDIX_MOCK_SCENARIO: scenario, TMPDIR: tmp } });
}

const consoleProblems = [];
function watchConsole(page) {
  page.on('console', (m) => { if (m.type() === 'error') consoleProblems.push(m.text()); });
  page.on('pageerror', (e) => consoleProblems.push(String(e)));
}

const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox', '--disable-gpu'] });
const figures = {};
let shots = 0;

// Every screen a walk stops at is photographed and its layout checked.
async function shot(page, name) {
  const size = page.viewportSize();
  await page.screenshot({ path: path.join(out, `${String(++shots).padStart(2, '0')}-${name}-${size.width}x${size.height}.png`) });
  await assertLayout(page, name);
}

// The app screen's QR code, read from a screenshot as a phone camera would: it must
// decode to the shown link and be drawn square at a scannable size.
async function assertQr(page, name) {
  const size = page.viewportSize();
  const qr = await readQr(page, path.join(out, `qr-${name}-${size.width}x${size.height}.png`));
  assert.ok(qr.text, `${name}: the QR code decodes (${JSON.stringify(qr)})`);
  assert.equal(qr.text, qr.label, `${name}: the QR code carries the link`);
  assert.ok(Math.abs(qr.width - qr.height) < 1 && qr.width >= 160, `${name}: the QR code is drawn square, at least 160 px: ${qr.width}x${qr.height}`);
  return qr.text;
}

// The frame every walk shares: a fresh fixture home, the scenario's back end and a page
// on it. `fn` gets the page, the back end, the fixture folder and `open(options)` for
// further pages (browser-context options such as a user agent); all are closed after.
async function withPage(scenario, fn, viewport = WIDE) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-e2e-'));
  const contexts = [];
  const open = async (options = {}, be = ctx.be) => {
    const context = await browser.newContext({ viewport, ...options });
    contexts.push(context);
    const page = await context.newPage();
    watchConsole(page);
    await page.goto(be.url);
    return page;
  };
  const ctx = { tmp, be: await backend(scenario, tmp), open };
  try {
    ctx.page = await open();
    await fn(ctx);
  } finally {
    for (const c of contexts) await c.close();
    await ctx.be.close();
  }
}

// Chooses the phone link `label` on the phone-setup screen; the switch must succeed
// (the kicker names the new link) rather than show an error.
async function switchLink(page, label, kicker) {
  await page.getByLabel(label).click();
  const outcome = await page.waitForFunction((k) => {
    const error = document.querySelector('.pane .error');
    if (error) return `error ${error.getAttribute('data-kind')}: ${error.textContent}`;
    return (document.querySelector('.kicker')?.textContent ?? '').endsWith(`· ${k}`) && !document.querySelector('input[name=hid]:disabled') ? 'switched' : null;
  }, kicker, { timeout: STEP_TIMEOUT });
  assert.equal(await outcome.jsonValue(), 'switched', `the switch to ${kicker} succeeds`);
}

async function happyWalk(viewport = WIDE) {
  await withPage('happy', async ({ page, be }) => {
    await see(page, '开始折腾');
    figures.firstContentfulPaintMs = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null);
    assert.equal(new URL(page.url()).search, '', 'the token is removed from the address bar');
    assert.equal(await page.title(), '鲁迪助手');
    await shot(page, 'welcome');
    await primary(page, '开始折腾');
    await see(page, '你用的是哪种手机？');
    assert.match(await railCurrent(page), /02\s*选手机/);
    // The current step is the most prominent entry of the rail, not its faintest.
    const rail = await page.evaluate(() => [...document.querySelectorAll('.rail li')].map((li) => {
      const [r, g, b] = getComputedStyle(li.querySelector('button')).color.match(/\d+/g).map(Number);
      return { current: li.classList.contains('current'), light: r + g + b, opacity: Number(getComputedStyle(li.querySelector('button')).opacity) };
    }));
    const current = rail.find((e) => e.current);
    assert.ok(current.opacity === 1 && rail.every((e) => e.light >= current.light), `the current rail entry is the darkest: ${JSON.stringify(rail)}`);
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
    assert.match(await assertQr(page, 'app-iphone'), /^https:\/\/testflight\.apple\.com\/join\//);
    await shot(page, 'app');
    await primary(page, '装好了');

    await primary(page, '扫描并配对');
    await see(page, '配上了。');
    assert.match(await page.locator('.rows').textContent(), /已配对 .+（[0-9a-f]{12}）/);
    await shot(page, 'pair');
    await primary(page, '下一步');

    await see(page, '我已打开辅助触控');
    // After a step the focus moves to the new screen's heading (once the step's save
    // has ended), not lost on the page.
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1', null, { timeout: STEP_TIMEOUT }).catch(() => {});
    assert.deepEqual(await page.evaluate(() => [document.activeElement?.tagName, document.activeElement?.textContent]), ['H1', '把手机设置好。']);
    // The Wi-Fi password is gone from the page as soon as it is submitted.
    await page.getByRole('button', { name: '让板子加入家里的 Wi-Fi' }).click();
    await page.getByLabel('2.4 GHz Wi-Fi 名称').fill('home-2g');
    await page.getByLabel('Wi-Fi 密码').fill('secret-pass');
    await page.getByRole('button', { name: '加入 Wi-Fi' }).click();
    await see(page, '开发板已通过 Wi-Fi 连上电脑。');
    assert.equal(await page.locator('input[type=password]').count(), 0, 'the form is closed after joining');
    // The keyboard/mouse link switch: the board flashed on this computer is found by
    // its USB serial (the paired board's id is that MAC plus one), switched, and the
    // guide starts again for the new link.
    await switchLink(page, 'USB 连手机', 'USB');
    await switchLink(page, '蓝牙连手机', '蓝牙');
    await page.getByRole('button', { name: '我已打开辅助触控' }).click();
    await shot(page, 'phone-setup');
    await primary(page, '已完成手机设置');  // Bluetooth and mirroring are detected from the status

    await see(page, '预览改动');
    for (const p of await page.locator('.clients .path').allTextContents()) assert.match(p, /^~\//, 'config paths are home-masked');
    // The paths are set in the monospace font the page ships, not a name it lacks.
    assert.deepEqual(await page.evaluate(async () => (await document.fonts.load('12px "JetBrains Mono"')).map((f) => f.status)), ['loaded']);
    await shot(page, 'mcp-start');
    await primary(page, '预览改动');
    await primaryReady(page, '确认写入所选配置');
    await shot(page, 'mcp-preview');
    await page.locator('[data-testid=mcp-apply]').click();
    await see(page, '配置已写入');
    await shot(page, 'mcp');
    await primary(page, '继续验证连接');

    // Nothing is called verified before it is.
    assert.doesNotMatch(await page.locator('[data-testid=bubble]').textContent(), /^通了/);
    await shot(page, 'verify-start');
    await page.getByRole('button', { name: '获取手机截图' }).click();
    await page.locator('[data-testid=phone-frame] img').waitFor({ timeout: STEP_TIMEOUT });
    await page.getByRole('button', { name: '让鲁迪按一下主屏键' }).click();
    await page.getByRole('button', { name: '确认在已配对的手机上按主屏键' }).click();
    if (be.emit) {
      // The scripted Home press takes a while, as a real one does: the wait is put in words.
      await see(page, '正在按主屏键');
      assert.match(await page.locator('[data-testid=bubble]').textContent(), /主屏键/);
      assert.match(await page.locator('[data-testid=wait]').textContent(), /已等 \d+ 秒/);
    }
    await see(page, '主屏键命令已成功执行。');
    await page.getByLabel('我已阅读并理解').check();
    assert.match(await page.locator('[data-testid=bubble]').textContent(), /^通了！/);
    await shot(page, 'verify');
    await primary(page, '完成部署');

    await see(page, '部署状态');
    await see(page, '在线');
    assert.match(await page.locator('[data-testid=link-tag]').textContent(), /^LINK · (BLE|WIFI) · [0-9a-f]{12}$/);
    assert.equal(await page.locator('.big-number').textContent(), 'OK');
    // In a browser tab the finished dashboard offers the settings, never a close button.
    assert.equal(await page.locator('.primary-slot button.primary').textContent(), '设置');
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
    assert.deepEqual([...new Set(await page.locator('.restore .diff h4').allTextContents())], ['还原前', '还原后'], 'the restore boxes say which is which');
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
  }, viewport);
}

// The same setup with Tab, Shift-Tab, Enter and Space only; on every screen each
// button has a name and the focused control shows it has the focus. Then the finished
// setup is opened as our native window would show it.
async function keyboardWalk() {
  await withPage('happy', async ({ page, open }) => {
    await see(page, '开始折腾');
    await buttonsNamed(page);
    await keyTo(page, 'button', '开始折腾');

    await see(page, '你用的是哪种手机？');
    await buttonsNamed(page);
    await keyTo(page, 'button', '就它了');

    await see(page, '给板子刷上固件。');
    await buttonsNamed(page);
    await keyTo(page, 'button', '开始刷写');
    await see(page, 'FLASH · DONE');
    await keyTo(page, 'button', '下一步');

    await page.locator('[data-testid=qr]').waitFor({ timeout: STEP_TIMEOUT });
    await buttonsNamed(page);
    await keyTo(page, 'button', '装好了');

    await see(page, '扫描并配对');
    await buttonsNamed(page);
    await keyTo(page, 'button', '扫描并配对');
    await see(page, '配上了。');
    await keyTo(page, 'button', '下一步');

    await see(page, '我已打开辅助触控');
    await buttonsNamed(page);
    // The Wi-Fi form by keyboard: open it, type into both fields, submit with Enter.
    await keyTo(page, 'button', '让板子加入家里的 Wi-Fi');
    await keyTo(page, 'textbox', '2.4 GHz Wi-Fi 名称', { key: null });
    await page.keyboard.type('home-2g');
    await page.keyboard.press('Tab');
    await page.keyboard.type('secret-pass');
    await page.keyboard.press('Enter');
    await see(page, '开发板已通过 Wi-Fi 连上电脑。');
    // Backwards to the guide's own button, pressed with Space this time.
    await keyTo(page, 'button', '我已打开辅助触控', { key: 'Space', backwards: true });
    await keyTo(page, 'button', '已完成手机设置');

    await see(page, '预览改动');
    await buttonsNamed(page);
    await keyTo(page, 'button', '预览改动');
    await page.locator('[data-testid=mcp-apply]').waitFor({ timeout: STEP_TIMEOUT });
    const apply = (await page.locator('[data-testid=mcp-apply]').textContent()).trim();
    await keyTo(page, 'button', apply);
    await see(page, '配置已写入');
    await keyTo(page, 'button', '继续验证连接');

    await see(page, '获取手机截图');
    await buttonsNamed(page);
    await keyTo(page, 'button', '获取手机截图');
    await page.locator('[data-testid=phone-frame] img').waitFor({ timeout: STEP_TIMEOUT });
    await keyTo(page, 'button', '让鲁迪按一下主屏键');
    await keyTo(page, 'button', '确认在已配对的手机上按主屏键');
    await see(page, '主屏键命令已成功执行。');
    await keyTo(page, 'checkbox', '我已阅读并理解', { key: 'Space' });
    assert.ok(await page.getByLabel('我已阅读并理解').isChecked());
    await keyTo(page, 'button', '完成部署');

    await see(page, '部署状态');
    await buttonsNamed(page);
    assert.equal(await page.locator('.big-number').textContent(), 'OK');
    await shot(page, 'keyboard-dashboard');
    await keyTo(page, 'button', '导出诊断');
    await see(page, '已导出到 ~/.rudix-assistant/diagnostics/');
    await keyTo(page, 'button', '还原 AI 客户端配置', { key: 'Space' });
    await see(page, '核对每个文件的路径和还原前后的配置，确认后执行。');
    await buttonsNamed(page);
    await keyTo(page, 'button', '确认还原以上可还原的配置');
    await see(page, '当前没有由鲁迪助手管理的客户端配置。');
    await keyTo(page, 'button', '关闭还原设置');

    // Settings and about, and back, by keyboard; a licence text unfolds with Enter.
    await keyTo(page, 'button', '设置', { backwards: true });
    await see(page, '维护与还原。');
    await buttonsNamed(page);
    await keyTo(page, 'button', '关于与许可证');
    await see(page, '固件对应源码为下方固定提交。');
    await buttonsNamed(page);
    await keyToTarget(page, page.locator('summary', { hasText: 'FFmpeg-source.txt' }), 'the FFmpeg licence fold', { key: null });
    await page.keyboard.press('Enter');
    await see(page, 'FFmpeg 7.1.2');
    await keyTo(page, 'button', '返回状态面板');
    await see(page, '部署状态');

    // Our GTK/WebKit window marks its user agent; there the finished dashboard's
    // primary closes the window (the page asks the window, which the test records).
    const ua = await page.evaluate(() => navigator.userAgent);
    const inWindow = await open({ userAgent: `${ua} RudixAssistant/0.1.0` });
    await inWindow.evaluate(() => { window.__closeAsked = 0; window.close = () => { window.__closeAsked++; }; });
    await see(inWindow, '部署状态');
    await keyTo(inWindow, 'button', '关闭窗口');
    assert.equal(await inWindow.evaluate(() => window.__closeAsked), 1, 'the close button asks the window to close');
    await shot(inWindow, 'native-dashboard');
  });
}

async function failingFlash() {
  await withPage('wrong-chip', async ({ page, open }) => {
    await primary(page, '开始折腾');
    await primary(page, '就它了');
    await primary(page, '开始刷写');
    await see(page, '这块板的芯片或闪存不受支持，请使用至少 8 MB 闪存的 ESP32-S3。');
    await see(page, 'FLASH · INTERRUPTED');
    await shot(page, 'flash-failed');
    // The failure is in the bubble too, not the "don't unplug" line of a running flash.
    assert.equal(await page.locator('[data-testid=bubble]').textContent(), '换一块至少 8 MB 闪存的 ESP32-S3 再来。');
    // This kind sends the user back to the board; the one board there is taken again at once.
    await primary(page, '更换开发板后重试');
    await see(page, 'FLASH · READY');
    // Reload: plug was done and one board is there, so it is selected and flashing is offered.
    await page.close();
    const again = await open();
    await see(again, '给板子刷上固件。');
    assert.match(await railCurrent(again), /04\s*刷固件/);
  }, NARROW);
}

async function twoDevices() {
  await withPage('two-devices', async ({ page }) => {
    await primary(page, '开始折腾');
    await primary(page, '就它了');
    await see(page, '这次刷哪块板子？');
    const choices = page.locator('.choices button');
    assert.equal(await choices.count(), 2, 'two boards are never chosen automatically');
    await shot(page, 'plug-two-devices');
    await keyTo(page, 'button', (await choices.first().textContent()).trim());  // chosen by keyboard
    await see(page, '给板子刷上固件。');
  });
}

async function pairWindowClosed() {
  await withPage('pair-window-closed', async ({ page, be }) => {
    await primary(page, '开始折腾');
    await primary(page, '就它了');
    await primary(page, '开始刷写');
    await primary(page, '下一步');
    await primary(page, '装好了');
    await primary(page, '扫描并配对');
    await see(page, '板子只在通电后的 3 分钟内接受配对。');
    await see(page, 'TIMEOUT');
    assert.ok(await page.locator('.primary-slot button').filter({ hasText: '再次扫描' }).isVisible());
    assert.equal(await page.getByRole('button', { name: '再次扫描' }).count(), 1, 'one rescan button, in the footer');
    await shot(page, 'pair-window-closed');
    if (!be.emit) {
      console.log('note pairWindowClosed: re-plugging is only scripted with the scripted back end; the real mock hardware keeps its board');
      return;
    }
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
  }, NARROW);
}

// The program itself stops mid-walk (killed, so nothing is tidied up on the way out)
// and a new one starts on the same fixture home: the page opens where the walk was.
async function resumeAfterRestart() {
  if (!real) {
    console.log('skip resumeAfterRestart: needs the real program (RUDIX_ASSISTANT); the scripted back end keeps no saved progress');
    return 'skipped';
  }
  await withPage('happy', async (ctx) => {
    const { page, tmp } = ctx;
    await primary(page, '开始折腾');
    await primary(page, '就它了');
    await primary(page, '开始刷写');
    await primary(page, '下一步');
    await page.locator('[data-testid=qr]').waitFor({ timeout: STEP_TIMEOUT });

    const restart = async () => {
      process.kill(ctx.be.pid, 'SIGKILL');
      await ctx.be.close();
      ctx.be = await backend('happy', tmp);
      return ctx.open({}, ctx.be);
    };
    // On "app": flashing and the plug step are done and the one board is still there.
    let again = await restart();
    await again.locator('[data-testid=qr]').waitFor({ timeout: STEP_TIMEOUT });
    assert.match(await railCurrent(again), /05\s*装 App/);
    await primary(again, '装好了');
    await primary(again, '扫描并配对');
    await see(again, '配上了。');
    await primary(again, '下一步');
    await see(again, '我已打开辅助触控');

    // On "phone-setup": pairing is done and the installed CLI still reports it paired.
    again = await restart();
    await see(again, '我已打开辅助触控');
    assert.match(await railCurrent(again), /07\s*设置手机/);
    await shot(again, 'resumed-phone-setup');
  });
}

// Reloading the page (F5, or the native window's context menu) keeps the session: the
// page asks for its token again with its cookie. With the real program the page is
// opened the way the program opens a browser: the opener gets a file, never an address.
async function reloadKeepsSession() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'rudix-e2e-'));
  let be;
  let entry;
  if (real) {
    fs.mkdirSync(path.join(tmp, 'home'));
    be = await startWithOpener({ bin: process.env.RUDIX_ASSISTANT, dir: tmp, env: { RUDIX_MOCK: '1', RUDIX_MOCK_SCENARIO: 'happy', TMPDIR: tmp, HOME: path.join(tmp, 'home') } });
    assert.deepEqual(be.args, [path.join(tmp, 'home', '.rudix-assistant', 'open-page.html')], 'the opener gets the launch page and nothing else');
    entry = 'file://' + be.args[0];
  } else {
    be = await startScriptedBackend({ dist });
    entry = be.url;
  }
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    watchConsole(page);
    await page.goto(entry);
    await see(page, '开始折腾');
    assert.match(page.url(), /^http:\/\/127\.0\.0\.1:\d+\/$/, 'the address keeps no secret');
    await primary(page, '开始折腾');
    await see(page, '你用的是哪种手机？');

    await page.reload();
    await see(page, '你用的是哪种手机？');
    assert.match(await railCurrent(page), /02\s*选手机/);
    await primary(page, '就它了');
    await see(page, '给板子刷上固件。');
    await shot(page, 'after-reload');
    if (real) {
      // The launch page's code was spent on the first load: opening it again in a
      // browser without the session's cookie gets nothing.
      const stranger = await browser.newContext({ viewport: VIEWPORT });
      const other = await stranger.newPage();
      await other.goto(entry);
      await other.waitForURL(/^http:/, { timeout: STEP_TIMEOUT });
      await other.getByText('forbidden').waitFor({ timeout: STEP_TIMEOUT });
      await stranger.close();
    }
  } finally {
    await context.close();
    await be.close();
  }
}

// The smallest supported window: the same setup, every screen's layout checked.
async function happyWalkNarrow() {
  await happyWalk(NARROW);
}

// Android: its own app link, whose QR code must scan as well.
async function androidApp() {
  await withPage('happy', async ({ page }) => {
    await primary(page, '开始折腾');
    await page.getByText('安卓手机').first().click();
    await shot(page, 'phone-android');
    await primary(page, '就它了');
    await primary(page, '开始刷写');
    await primary(page, '下一步');
    await page.locator('[data-testid=qr]').waitFor({ timeout: STEP_TIMEOUT });
    await shot(page, 'app-android');
    assert.match(await assertQr(page, 'app-android'), /^https:\/\//);
  }, NARROW);
}

// One client's config is broken: its error is in sight, and the footer writes the
// others before it offers to go on without them.
async function brokenConfig() {
  await withPage('bad-config', async ({ page }) => {
    for (const [button, next] of [['开始折腾'], ['就它了'], ['开始刷写'], ['下一步'], ['装好了'], ['扫描并配对', '配上了。'], ['下一步']]) {
      await primary(page, button);
      if (next) await see(page, next);
    }
    await page.getByRole('button', { name: '我已打开辅助触控' }).click();
    await primary(page, '已完成手机设置');
    await primary(page, '预览改动');
    await see(page, '现有配置无法解析，已保留原文件。');
    await primaryReady(page, '确认写入所选配置');
    await shot(page, 'mcp-broken-preview');
    assert.equal(await page.getByRole('button', { name: '已了解手动配置，继续验证' }).count(), 0, 'going on without writing the others is not offered yet');
    await page.locator('[data-testid=mcp-apply]').click();
    await see(page, '配置已写入');
    await primaryReady(page, '已了解手动配置，继续验证');
    await shot(page, 'mcp-broken-applied');
  }, NARROW);
}

// The start-up fails once: the page offers a retry and nothing else, and the retry works.
async function startFailure() {
  if (real) {
    console.log('note startFailure: a failing start-up is only scripted with the scripted back end');
    return 'skipped';
  }
  await withPage('bootstrap-fails-once', async ({ page }) => {
    await see(page, '暂时无法启动向导。');
    const buttons = await page.locator('.boot-error button').allTextContents();
    assert.deepEqual(buttons, ['重试'], 'only a retry is offered');
    await shot(page, 'start-failed');
    await page.getByRole('button', { name: '重试' }).click();
    await see(page, '开始折腾');
  }, NARROW);
}

const walks = { happyWalk, happyWalkNarrow, keyboardWalk, failingFlash, twoDevices, pairWindowClosed, androidApp, brokenConfig, startFailure, resumeAfterRestart, reloadKeepsSession };
const only = process.env.RUDIX_E2E_ONLY?.split(',');
let failed = 0;
for (const [name, walk] of Object.entries(walks)) {
  if (only && !only.includes(name)) continue;
  try {
    if ((await walk()) !== 'skipped') console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
  }
}
await browser.close();
console.log(`figures ${JSON.stringify(figures)}`);
console.log(`screenshots in ${out}`);
process.exit(failed ? 1 : 0);
