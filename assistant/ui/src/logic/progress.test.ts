import { describe, expect, it } from 'vitest';
import type { Progress, Step } from '../bridge/types';
import {
  STEPS, backTarget, backVisible, currentScreen, emptyProgress, markDone, planAdvance, previousStep,
  railClickable, resetFrom, resumeCheck, InvalidSkip,
} from './progress';

const T = '2026-12-15T09:00:00.000Z';
function doneUpTo(last: Step, extra: Partial<Progress> = {}): Progress {
  const p: Progress = { ...emptyProgress(), phone: 'iphone', link: 'ble', ...extra };
  for (const s of STEPS.slice(0, STEPS.indexOf(last) + 1)) p.steps[s] = { done: true, skipped: false, at: T };
  return p;
}

describe('current screen', () => {
  it.each([
    ['nothing done', emptyProgress(), 'welcome'],
    ['up to plug', doneUpTo('plug'), 'flash'],
    ['every step but no completion time', doneUpTo('verify'), 'verify'],
    ['completed', doneUpTo('verify', { completedAt: T }), 'dashboard'],
    ['a gap in the marks', { ...doneUpTo('pair'), steps: { ...doneUpTo('pair').steps, flash: { done: false, skipped: false, at: null } } }, 'flash'],
  ] as const)('%s', (_name, progress, want) => {
    expect(currentScreen(progress as Progress)).toBe(want);
  });
  it('previous step of the first is itself', () => {
    expect(previousStep('welcome')).toBe('welcome');
    expect(previousStep('phone-setup')).toBe('pair');
  });
});

describe('resume check', () => {
  it.each([
    ['plug done, board gone', doneUpTo('flash'), { boardPresent: false, cli: true, paired: true }, 'plug'],
    ['plug done, board present', doneUpTo('flash'), { boardPresent: true, cli: true, paired: true }, 'app'],
    ['pair done, CLI missing', doneUpTo('pair'), { boardPresent: true, cli: false, paired: true }, 'pair'],
    ['pair done, not paired', doneUpTo('mcp'), { boardPresent: true, cli: true, paired: false }, 'pair'],
    ['pair done and still paired', doneUpTo('mcp'), { boardPresent: true, cli: true, paired: true }, 'verify'],
    ['completed is never touched', doneUpTo('verify', { completedAt: T }), { boardPresent: false, cli: false, paired: false }, 'dashboard'],
  ] as const)('%s', (_n, progress, resume, want) => {
    expect(currentScreen(resumeCheck(progress, resume))).toBe(want);
  });
  it('reset keeps only the earlier marks and clears completion', () => {
    const p = resetFrom(doneUpTo('verify', { completedAt: T }), 'pair');
    expect(Object.keys(p.steps)).toEqual(['welcome', 'phone', 'plug', 'flash', 'app']);
    expect(p.completedAt).toBeNull();
    expect(p.phone).toBe('iphone');
  });
});

describe('advance', () => {
  it.each([
    ['same phone keeps later marks', doneUpTo('mcp'), { phone: 'iphone', link: 'ble' }, ['welcome', 'phone', 'plug', 'flash', 'app', 'pair', 'phone-setup', 'mcp'], false],
    ['iPhone to Android drops later marks', doneUpTo('mcp'), { phone: 'android', link: 'usb' }, ['welcome', 'phone'], true],
    ['USB to Bluetooth drops later marks', doneUpTo('mcp', { link: 'usb' }), { phone: 'iphone', link: 'ble' }, ['welcome', 'phone'], true],
  ] as const)('%s', (_n, progress, options, keys, clearPort) => {
    const plan = planAdvance('phone', progress, null, options, T);
    expect(plan.kind).toBe('save');
    if (plan.kind !== 'save') return;
    expect(Object.keys(plan.progress.steps)).toEqual(keys);
    expect(plan.clearPort).toBe(clearPort);
    expect(plan.progress.phone).toBe(options.phone);
    expect(plan.next).toBe('plug');
  });
  it('Android always takes the Bluetooth link', () => {
    const plan = planAdvance('phone', emptyProgress(), null, { phone: 'android', link: 'usb' }, T);
    expect(plan.kind === 'save' && plan.progress.link).toBe('ble');
  });
  it('verify completes the wizard and leads to the dashboard', () => {
    const plan = planAdvance('verify', doneUpTo('mcp'), null, {}, T);
    expect(plan).toMatchObject({ kind: 'save', next: 'dashboard', progress: { completedAt: T } });
  });
  it('a screen opened from the dashboard returns there without marking', () => {
    expect(planAdvance('flash', doneUpTo('verify', { completedAt: T }), 'flash', {}, T)).toEqual({ kind: 'return', screen: 'dashboard' });
  });
  it.each(['dashboard', 'settings', 'about'] as const)('is ignored on %s', (screen) => {
    expect(planAdvance(screen, emptyProgress(), null, {}, T)).toEqual({ kind: 'ignore' });
  });
});

describe('skip', () => {
  it.each([
    ['app on iPhone', 'app', 'iphone', true],
    ['app on Android', 'app', 'android', false],
    ['pair on iPhone', 'pair', 'iphone', false],
    ['flash on iPhone', 'flash', 'iphone', false],
  ] as const)('%s', (_n, step, phone, allowed) => {
    const p = { ...emptyProgress(), phone };
    if (allowed) expect(markDone(p, step, T, true).steps[step]).toEqual({ done: true, at: T, skipped: true });
    else expect(() => markDone(p, step, T, true)).toThrow(InvalidSkip);
  });
});

describe('back', () => {
  const open = doneUpTo('pair');
  const done = doneUpTo('verify', { completedAt: T });
  it.each([
    ['settings', 'settings', done, null, { screen: 'dashboard', clearMarker: true }],
    ['about', 'about', done, null, { screen: 'dashboard', clearMarker: true }],
    ['plug opened from dashboard', 'plug', done, 'flash', { screen: 'dashboard', clearMarker: true }],
    ['mcp opened from dashboard', 'mcp', done, 'mcp', { screen: 'dashboard', clearMarker: true }],
    ['pair in the wizard', 'pair', open, null, { screen: 'app', clearMarker: false }],
    ['unfinished dashboard', 'dashboard', open, null, { screen: 'phone-setup', clearMarker: false }],
    ['finished dashboard', 'dashboard', done, null, null],
    ['welcome', 'welcome', open, null, null],
    ['flash with the marker set still steps back', 'flash', done, 'flash', { screen: 'plug', clearMarker: false }],
  ] as const)('%s', (_n, screen, progress, marker, want) => {
    expect(backTarget(screen, progress, marker)).toEqual(want);
  });
  it('is hidden on welcome and on a finished dashboard only', () => {
    expect(backVisible('welcome', open)).toBe(false);
    expect(backVisible('dashboard', done)).toBe(false);
    expect(backVisible('dashboard', open)).toBe(true);
    expect(backVisible('verify', open)).toBe(true);
  });
});

describe('rail', () => {
  it.each([
    ['earlier step on a step screen', 'phone', 'pair', null, true],
    ['the current step', 'pair', 'pair', null, false],
    ['a later step', 'mcp', 'pair', null, false],
    ['with the return marker set', 'phone', 'pair', 'pair', false],
    ['from the dashboard', 'phone', 'dashboard', null, false],
    ['from settings', 'welcome', 'settings', null, false],
  ] as const)('%s', (_n, target, screen, marker, want) => {
    expect(railClickable(target, screen, marker)).toBe(want);
  });
});
