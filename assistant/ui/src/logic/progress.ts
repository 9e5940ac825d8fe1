// Navigation and progress rules of the wizard: plain functions over the progress
// record, so they can be checked as tables without a page.
import type { Progress, Screen, Step, Phone, LinkChoice } from '../bridge/types';

export const STEPS: readonly Step[] = [
  'welcome', 'phone', 'plug', 'flash', 'app', 'pair', 'phone-setup', 'mcp', 'verify',
];
export const RAIL_LABELS: Record<Step, string> = {
  welcome: '开场', phone: '选手机', plug: '插板子', flash: '刷固件', app: '装 App',
  pair: '配对', 'phone-setup': '设置手机', mcp: '接入 AI', verify: '验证',
};

export function emptyProgress(): Progress {
  return { phone: null, link: null, steps: {}, completedAt: null };
}

export function isStep(screen: Screen): screen is Step {
  return (STEPS as readonly string[]).includes(screen);
}

export function stepNumber(step: Step): string {
  return String(STEPS.indexOf(step) + 1).padStart(2, '0');
}

export function isDone(progress: Progress, step: Step): boolean {
  return progress.steps[step]?.done === true;
}

export function currentScreen(progress: Progress): Screen {
  if (progress.completedAt) return 'dashboard';
  return STEPS.find((s) => !isDone(progress, s)) ?? 'verify';
}

export function previousStep(step: Step): Step {
  const i = STEPS.indexOf(step);
  return STEPS[Math.max(0, i - 1)];
}

export function nextScreen(step: Step): Screen {
  const i = STEPS.indexOf(step);
  return i + 1 < STEPS.length ? STEPS[i + 1] : 'dashboard';
}

export class InvalidSkip extends Error {
  constructor() {
    super('invalid skip');
  }
}

// Only the iPhone app may be installed later; every other step must really be done.
export function markDone(progress: Progress, step: Step, at: string, skip = false): Progress {
  if (skip && !(step === 'app' && progress.phone === 'iphone')) throw new InvalidSkip();
  return {
    ...progress,
    steps: { ...progress.steps, [step]: { done: true, at, skipped: skip } },
    completedAt: step === 'verify' ? at : progress.completedAt,
  };
}

export function resetFrom(progress: Progress, step: Step): Progress {
  const keep = STEPS.slice(0, STEPS.indexOf(step));
  const steps: Progress['steps'] = {};
  for (const s of keep) {
    const mark = progress.steps[s];
    if (mark) steps[s] = mark;
  }
  return { ...progress, steps, completedAt: null };
}

// What a restart can no longer trust: a board that is gone, or a pairing that no
// longer answers.
export function resumeCheck(progress: Progress, resume: { boardPresent: boolean; cli: boolean; paired: boolean }): Progress {
  if (progress.completedAt) return progress;
  if (isDone(progress, 'plug') && !resume.boardPresent) return resetFrom(progress, 'plug');
  if (isDone(progress, 'pair') && (!resume.cli || !resume.paired)) return resetFrom(progress, 'pair');
  return progress;
}

// A new phone or link invalidates every later step.
export function applyPhoneChoice(progress: Progress, phone: Phone, link: LinkChoice): { progress: Progress; changed: boolean } {
  const changed = phone !== progress.phone || link !== progress.link;
  const base = changed ? resetFrom(progress, 'phone') : progress;
  return { progress: { ...base, phone, link }, changed };
}

export type ReturnMarker = 'flash' | 'pair' | 'mcp' | null;

export function railClickable(target: Step, screen: Screen, marker: ReturnMarker): boolean {
  if (!isStep(screen) || marker !== null) return false;
  return STEPS.indexOf(target) < STEPS.indexOf(screen);
}

export interface BackResult { screen: Screen; clearMarker: boolean }

export function backTarget(screen: Screen, progress: Progress, marker: ReturnMarker): BackResult | null {
  if (screen === 'settings' || screen === 'about') return { screen: 'dashboard', clearMarker: true };
  if ((screen === 'plug' || screen === 'pair' || screen === 'mcp') && marker !== null)
    return { screen: 'dashboard', clearMarker: true };
  if (screen === 'dashboard') {
    if (progress.completedAt) return null;
    return { screen: currentScreen(progress), clearMarker: false };
  }
  if (screen === 'welcome') return null;
  return { screen: previousStep(screen), clearMarker: false };
}

export function backVisible(screen: Screen, progress: Progress): boolean {
  if (screen === 'welcome') return false;
  if (screen === 'dashboard' && progress.completedAt) return false;
  return true;
}

export interface AdvanceOptions { phone?: Phone; link?: LinkChoice; skip?: boolean }
export type AdvancePlan =
  | { kind: 'ignore' }
  | { kind: 'return'; screen: 'dashboard' }
  | { kind: 'save'; progress: Progress; next: Screen; clearPort: boolean };

// What finishing the current step means; the caller saves and then switches.
export function planAdvance(
  screen: Screen, progress: Progress, marker: ReturnMarker, options: AdvanceOptions, now: string,
): AdvancePlan {
  if (!isStep(screen)) return { kind: 'ignore' };
  if (marker !== null && marker === screen) return { kind: 'return', screen: 'dashboard' };
  let next = progress;
  let clearPort = false;
  if (options.phone) {
    const link = options.phone === 'android' ? 'ble' : options.link ?? 'ble';
    const choice = applyPhoneChoice(progress, options.phone, link);
    next = choice.progress;
    clearPort = choice.changed;
  }
  next = markDone(next, screen, now, options.skip ?? false);
  return { kind: 'save', progress: next, next: nextScreen(screen), clearPort };
}
