import { describe, expect, it } from 'vitest';
import { JobFilter, cancellable, formatSize, meterTag, rowOf, type FlashEvent } from './flash';
import { isNewer } from './version';
import { shortLink } from './links';
import { lookFor, transition, turnPath } from './mascot';
import { kindOf } from './errors';

describe('flash events', () => {
  it('a done event before the job id is known is still applied; other jobs are dropped', () => {
    const applied: FlashEvent[] = [];
    const f = new JobFilter((e) => applied.push(e));
    f.push({ type: 'progress', payload: { jobId: 'old', stage: 'write', percent: 50 } });
    f.push({ type: 'done', payload: { jobId: 'j2', ok: true, firmwareVersion: '0.2.11' } });
    expect(applied).toEqual([]);
    f.started('j2');
    expect(applied).toEqual([{ type: 'done', payload: { jobId: 'j2', ok: true, firmwareVersion: '0.2.11' } }]);
    f.push({ type: 'progress', payload: { jobId: 'old', stage: 'write', percent: 60 } });
    expect(applied.length).toBe(1);
  });
  it.each([
    ['verify_image', 0, true], ['enter_bootloader', 1, true], ['manual_boot', 1, true], ['connect', 1, true],
    ['erase', 2, false], ['write', 2, false], ['verify', 3, false], ['reset', 4, false],
  ])('stage %s: row %i, cancel offered %s', (stage, row, cancel) => {
    expect(rowOf(stage)).toBe(row);
    expect(cancellable(stage)).toBe(cancel);
  });
  it.each([[0, '0 B'], [1023, '1023 B'], [1024, '0.0 MiB'], [4194304, '4.0 MiB'], [1572864, '1.5 MiB']])('size %i', (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
  it('meter tag', () => {
    expect(meterTag({ done: false, failed: false, stage: null })).toBe('FLASH · READY');
    expect(meterTag({ done: false, failed: false, stage: 'enter_bootloader' })).toBe('FLASH · ENTER BOOTLOADER');
    expect(meterTag({ done: false, failed: true, stage: 'write' })).toBe('FLASH · INTERRUPTED');
    expect(meterTag({ done: true, failed: false, stage: 'reset' })).toBe('FLASH · DONE');
  });
});

describe('firmware update hint', () => {
  it.each([
    ['1.2.9', '1.2.10', false], ['v1.3.0', '1.2.9', true], ['1.2.9', '1.2.9', false],
    ['1.3', '1.2.9', false], ['1.3.0', 'abc', false], ['2.0.0', null, false], ['v2.0.0', 'v1.9.9', true],
  ])('manifest %s vs board %s', (manifest, board, want) => {
    expect(isNewer(manifest, board)).toBe(want);
  });
});

describe('short link', () => {
  it('iPhone keeps the first segment, Android the first and fourth', () => {
    expect(shortLink('https://testflight.apple.com/join/Rx7Kq2Ma', 'iphone')).toBe('testflight.apple.com/join/…');
    expect(shortLink('https://github.com/orvena-ai/orvena/releases/tag/android-app-0.2.4', 'android')).toBe('github.com/orvena-ai/…/tag');
  });
});

describe('mascot', () => {
  it.each([
    ['flash', 'working', { kind: 'facing', facing: 'back' }],
    ['pair', 'working', { kind: 'pose', pose: 'focused' }],
    ['plug', 'success', { kind: 'pose', pose: 'cheer' }],
    ['mcp', 'problem', { kind: 'pose', pose: 'puzzled' }],
    ['welcome', 'idle', { kind: 'pose', pose: 'present' }],
    ['app', 'idle', { kind: 'facing', facing: 'right34' }],
    ['verify', 'waiting', { kind: 'facing', facing: 'front' }],
  ] as const)('%s while %s', (screen, state, want) => {
    expect(lookFor(screen, state)).toEqual(want);
  });
  it('turns the shorter way, one facing at a time', () => {
    expect(turnPath('front', 'left')).toEqual(['front34', 'left']);
    expect(turnPath('front', 'right34')).toEqual(['right34']);
    expect(turnPath('left', 'front')).toEqual(['front34', 'front']);
    expect(turnPath('right', 'front34')).toEqual(['right34', 'front', 'front34']);
    expect(turnPath('back', 'back')).toEqual([]);
  });
  it('poses are entered and left through the front', () => {
    expect(transition({ kind: 'facing', facing: 'left' }, { kind: 'pose', pose: 'cheer' })).toEqual([
      { kind: 'facing', facing: 'front34' }, { kind: 'facing', facing: 'front' }, { kind: 'pose', pose: 'cheer' },
    ]);
    expect(transition({ kind: 'pose', pose: 'cheer' }, { kind: 'facing', facing: 'back' })).toEqual([
      { kind: 'facing', facing: 'front' }, { kind: 'facing', facing: 'front34' }, { kind: 'facing', facing: 'left' }, { kind: 'facing', facing: 'back' },
    ]);
  });
});

describe('error kinds', () => {
  it.each([[{ kind: 'no_device' }, 'no_device'], [{ kind: 'port_permission' }, 'port_permission'], [{ kind: 'brand_new' }, 'internal'], [new Error('x'), 'internal'], [null, 'internal']])('%j', (f, want) => {
    expect(kindOf(f)).toBe(want);
  });
});
