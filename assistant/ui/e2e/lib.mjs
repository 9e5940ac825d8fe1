// Pieces shared by the page walks and the first-paint benchmark: starting the real
// `rudix-assistant --no-window` and reading its URL, and the few ways a walk looks at
// and drives the page (by pointer and by keyboard alone).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const STEP_TIMEOUT = 30_000;
export const VIEWPORT = { width: 1120, height: 720 };

// Starts the program with `env` added to this process's environment; resolves once it
// printed its URL. `close()` stops it with SIGTERM and resolves with its exit code.
export async function startAssistant({ bin, env = {}, args = [], timeout = STEP_TIMEOUT }) {
  const child = spawn(bin, ['--no-window', ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const url = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no URL from ${bin}`)), timeout);
    child.stdout.on('data', (d) => {
      text += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)\r?\n/.exec(text);  // the whole line, not a chunk of it
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`${bin} exited with ${code}`)); });
  });
  return {
    url,
    pid: child.pid,
    close: () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM'); return exited; },
  };
}

// Starts the program as a person does (no --no-window), with no display and an opener
// of our own first on PATH that notes the arguments it is given; resolves once the
// program has opened "the browser" with `args`, what the opener was handed.
export async function startWithOpener({ bin, dir, env = {}, timeout = STEP_TIMEOUT }) {
  const bin_dir = path.join(dir, 'opener-bin');
  const log = path.join(dir, 'opener-args');
  fs.mkdirSync(bin_dir, { recursive: true });
  fs.writeFileSync(path.join(bin_dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${log}.tmp" && mv "${log}.tmp" "${log}"\n`, { mode: 0o700 });
  const childEnv = { ...process.env, ...env, PATH: `${bin_dir}:${process.env.PATH}` };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(bin, [], { env: childEnv, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const close = () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM'); return exited; };
  const end = Date.now() + timeout;
  while (!fs.existsSync(log)) {
    if (Date.now() > end || child.exitCode !== null) { await close(); throw new Error(`${bin} never started the opener`); }
    await new Promise((r) => setTimeout(r, 20));
  }
  return { args: fs.readFileSync(log, 'utf8').split('\n').filter(Boolean), pid: child.pid, close };
}

export async function see(page, text, timeout = STEP_TIMEOUT) {
  await page.getByText(text, { exact: false }).first().waitFor({ timeout });
}

export async function railCurrent(page) {
  return (await page.locator('.rail li.current').textContent())?.trim();
}

// Waits until the footer's primary button reads `text` and is enabled.
export async function primaryReady(page, text, timeout = STEP_TIMEOUT) {
  await page.waitForFunction((t) => {
    const b = document.querySelector('.primary-slot button.primary');
    return b && !b.disabled && b.textContent.includes(t);
  }, text, { timeout });
}

export async function primary(page, text, timeout = STEP_TIMEOUT) {
  await primaryReady(page, text, timeout);
  await page.locator('.primary-slot button.primary').click();
}

// Whether the focused element draws a visible focus mark (an outline or a shadow).
export async function focusMark(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const s = getComputedStyle(el);
    const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
    const shadow = s.boxShadow && s.boxShadow !== 'none';
    return { outline, shadow, tag: el.tagName, text: (el.textContent ?? '').trim().slice(0, 40) };
  });
}

// Keyboard only: moves focus with Tab (Shift-Tab when `backwards`) until an element of
// `role` named `name` has it, checks that the focus is visible, then presses `key`.
export async function keyTo(page, role, name, options = {}) {
  const target = page.getByRole(role, { name, exact: false });
  if (role === 'button') {
    await page.waitForFunction((n) => [...document.querySelectorAll('button')].some((b) => !b.disabled && b.textContent.includes(n)), name, { timeout: options.timeout ?? STEP_TIMEOUT }).catch(() => {});
  }
  await keyToTarget(page, target, `${role} "${name}"`, options);
}

// The same for any element `target` finds (a fold's summary, say).
export async function keyToTarget(page, target, label, { key = 'Enter', backwards = false, max = 80, timeout = STEP_TIMEOUT } = {}) {
  await target.first().waitFor({ timeout });
  const focused = () => target.evaluateAll((els) => els.includes(document.activeElement));
  for (let i = 0; i < max && !(await focused()); i++) await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab');
  assert.ok(await focused(), `${label} is reachable with ${backwards ? 'Shift-Tab' : 'Tab'}`);
  const mark = await focusMark(page);
  assert.ok(mark && (mark.outline || mark.shadow), `focus on ${label} is visible: ${JSON.stringify(mark)}`);
  if (key) await page.keyboard.press(key);
}

// Every visible button has an accessible name (as the accessibility tree reads it).
export async function buttonsNamed(page) {
  const tree = await page.locator('body').ariaSnapshot();
  const unnamed = tree.split('\n').filter((l) => /^\s*- button(\s*\[[^\]]*\])*:?\s*$/.test(l));
  assert.deepEqual(unnamed, [], `buttons without a name:\n${tree}`);
}

// The two window sizes every walk's layout is checked at: a common laptop window and
// the smallest the page supports.
export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 800, height: 600 };

// Layout facts that must hold on every screen at every supported size: nothing
// scrolls sideways, the footer's primary button lies inside the window, and every
// error shown can be read without scrolling.
export async function assertLayout(page, name) {
  const facts = await page.evaluate(() => {
    const inView = (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, w: r.width, h: r.height };
    };
    const doc = document.scrollingElement ?? document.documentElement;
    const sideways = [];
    if (doc.scrollWidth > window.innerWidth) sideways.push(`document ${doc.scrollWidth} > ${window.innerWidth}`);
    for (const el of document.querySelectorAll('.app > *, .pane, .pane *')) {
      const s = getComputedStyle(el);
      if ((s.overflowX === 'auto' || s.overflowX === 'scroll') && el.scrollWidth > el.clientWidth + 1 && el.tagName !== 'PRE')
        sideways.push(`${el.tagName.toLowerCase()}.${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
    }
    const pane = document.querySelector('.pane');
    const paneBox = pane ? inView(pane) : { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
    const primary = document.querySelector('.primary-slot button.primary');
    const errors = [...document.querySelectorAll('.error p, .error-groups p, .boot-error p')]
      .filter((p) => p.offsetParent !== null)
      .map((p) => ({ text: p.textContent.trim().slice(0, 30), box: inView(p) }));
    return { viewport: { w: window.innerWidth, h: window.innerHeight }, sideways, paneBox, primary: primary && { text: primary.textContent.trim(), box: inView(primary) }, errors };
  });
  const where = `${name} at ${facts.viewport.w}x${facts.viewport.h}`;
  assert.deepEqual(facts.sideways, [], `${where}: nothing scrolls sideways`);
  if (facts.primary) {
    const b = facts.primary.box;
    assert.ok(b.w > 0 && b.left >= 0 && b.top >= 0 && b.right <= facts.viewport.w && b.bottom <= facts.viewport.h,
      `${where}: the primary button "${facts.primary.text}" lies inside the window: ${JSON.stringify(b)}`);
  }
  for (const e of facts.errors) {
    const b = e.box;
    const top = Math.max(0, facts.paneBox.top);
    const bottom = Math.min(facts.viewport.h, facts.paneBox.bottom);
    assert.ok(b.h > 0 && b.top >= top - 1 && b.bottom <= bottom + 1 && b.left >= 0 && b.right <= facts.viewport.w,
      `${where}: the error "${e.text}" is readable without scrolling: ${JSON.stringify(b)} in ${top}..${bottom}`);
  }
  return facts;
}

// Reads the QR code on the page from a screenshot with zbarimg (zbar-tools), as a
// phone camera would; returns the decoded text and the code's drawn size.
export async function readQr(page, file) {
  const qr = page.locator('[data-testid=qr]');
  await qr.waitFor({ timeout: STEP_TIMEOUT });
  const box = await qr.boundingBox();
  await page.screenshot({ path: file });
  const { execFileSync } = await import('node:child_process');
  let text;
  try {
    text = execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file], { encoding: 'utf8' }).trim();
  } catch (e) {
    if (e.code === 'ENOENT') throw new Error('zbarimg is missing: install zbar-tools (scripts/setup)');
    text = '';  // zbarimg exits 4 when it finds no code
  }
  return { text, width: box?.width ?? 0, height: box?.height ?? 0, label: await qr.getAttribute('aria-label') };
}
