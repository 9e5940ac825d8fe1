import { describe, expect, it } from 'vitest';
import type { Board, Bootstrap, Progress, Step } from '../bridge/types';
import { STEPS, emptyProgress } from './progress';
import { startUp } from './startup';

const T = '2026-12-15T09:00:00.000Z';
function doneUpTo(last: Step): Progress {
  const p: Progress = { ...emptyProgress(), phone: 'iphone', link: 'ble' };
  for (const s of STEPS.slice(0, STEPS.indexOf(last) + 1)) p.steps[s] = { done: true, skipped: false, at: T };
  return p;
}
const board = (portId: string): Board => ({ portId, label: 'XIAO ESP32S3' });

function fakeBridge(progress: Progress, resume: Bootstrap['resume']) {
  const calls: string[] = [];
  const saved: Progress[] = [];
  const bridge = {
    bootstrap: async (): Promise<Bootstrap> => ({
      progress, resume, manifest: { firmware: [], cli: { version: '1' } }, homeDir: '/Users/a',
      platform: 'macos', version: '0.1.0', verifiedCliVersion: null, mock: true,
    }),
    links: async () => ({ version: 1, source: '', updatedAt: '', links: { iphone: 'i', android: 'a', docs: 'd', source: 's' } }),
    selectAutomatic: async (portId: string) => { calls.push(`select ${portId}`); return board(portId); },
    save: async (p: Progress) => { saved.push(p); },
  };
  return { bridge, calls, saved };
}

describe('start-up', () => {
  it.each([
    ['flash with one board selects it', doneUpTo('plug'), { boards: [board('/dev/a')], cli: false, paired: false }, 'flash', '/dev/a', ['select /dev/a'], false],
    ['flash with two boards goes back to plug', doneUpTo('plug'), { boards: [board('/dev/a'), board('/dev/b')], cli: false, paired: false }, 'plug', '', [], true],
    ['flash with no board goes back to plug', doneUpTo('plug'), { boards: [], cli: false, paired: false }, 'plug', '', [], true],
    ['flash without a resume record goes back to plug', doneUpTo('plug'), null, 'plug', '', [], true],
    ['pair lost is asked again', doneUpTo('mcp'), { boards: [board('/dev/a')], cli: true, paired: false }, 'pair', '', [], true],
    ['nothing to change', doneUpTo('app'), { boards: [board('/dev/a')], cli: true, paired: true }, 'pair', '', [], false],
  ] as const)('%s', async (_n, progress, resume, screen, portId, calls, saves) => {
    const f = fakeBridge(progress, resume as Bootstrap['resume']);
    const started = await startUp(f.bridge);
    expect(started.screen).toBe(screen);
    expect(started.portId).toBe(portId);
    expect(f.calls).toEqual(calls);
    expect(f.saved.length).toBe(saves ? 1 : 0);
    if (saves) expect(f.saved[0]).toEqual(started.progress);
  });
  it('asks for the links only after the bootstrap made the back end', async () => {
    const f = fakeBridge(doneUpTo('app'), null);
    let booted = false;
    const boot = f.bridge.bootstrap;
    f.bridge.bootstrap = async () => { const b = await boot(); await new Promise((r) => setTimeout(r, 10)); booted = true; return b; };
    const links = f.bridge.links;
    f.bridge.links = async () => { if (!booted) throw { kind: 'internal', detail: 'no back end yet' }; return links(); };
    await expect(startUp(f.bridge)).resolves.toMatchObject({ screen: 'pair' });
  });
  it('a failing selection fails the start-up', async () => {
    const f = fakeBridge(doneUpTo('plug'), { boards: [board('/dev/a')], cli: false, paired: false });
    f.bridge.selectAutomatic = async () => { throw { kind: 'port_busy', detail: '' }; };
    await expect(startUp(f.bridge)).rejects.toEqual({ kind: 'port_busy', detail: '' });
  });
});
