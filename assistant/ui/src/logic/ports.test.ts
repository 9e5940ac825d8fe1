import { describe, expect, it } from 'vitest';
import { AutoSelect, ReplugWatch } from './ports';

describe('automatic board selection', () => {
  it.each([
    ['one board selects it once; a second board later changes nothing', [['a'], ['a', 'b']], ['a']],
    ['two boards at once never select', [['a', 'b'], ['a', 'b']], []],
    ['nothing, then one board', [[], ['a']], ['a']],
    ['two boards, one removed: now one board is selected', [['a', 'b'], ['b']], ['b']],
  ])('%s', (_n, lists, want) => {
    const chosen: string[] = [];
    const auto = new AutoSelect((p) => chosen.push(p));
    for (const l of lists) auto.take(l);
    expect(chosen).toEqual(want);
  });
});

describe('re-plug after a closed pairing window', () => {
  it.each([
    ['unplug then plug back starts a scan', [['a'], [], ['a']], 1],
    ['plug in a second board without unplugging does not', [['a'], ['a', 'b']], 0],
    ['a board replaced by another on a new port', [['a'], [], ['c']], 1],
    ['lost one of two, then a new one', [['a', 'b'], ['a'], ['a', 'c']], 1],
    ['only the first re-plug counts', [['a'], [], ['a'], [], ['a']], 1],
    ['nothing plugged at first, then a board', [[], ['a']], 0],
  ])('%s', (_n, lists, want) => {
    let scans = 0;
    const w = new ReplugWatch(() => scans++);
    for (const l of lists) w.take(l);
    expect(scans).toBe(want);
  });
});
