import { describe, expect, it } from 'vitest';
import type { BoardStatus } from '../bridge/types';
import { StatusFeed, type StatusView } from './statusFeed';

function status(boardId: string): BoardStatus {
  return { reachable: true, paired: true, boardId, name: 'Tapline ' + boardId.slice(-4), firmware: '0.2.11', mirroring: true, frozen: false, busy: false, hid: { usb: false, ble: true }, via: 'ble', network: null };
}
function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

describe('status feed', () => {
  it.each([
    ['poll answer after an event is dropped', true, 'ok', 'event0000001'],
    ['poll failure after an event is dropped', true, 'fail', 'event0000001'],
    ['poll answer without an event is used', false, 'ok', 'poll00000001'],
  ] as const)('%s', async (_n, eventMeanwhile, outcome, wantBoard) => {
    const views: StatusView[] = [];
    const feed = new StatusFeed((v) => views.push(v));
    const call = deferred<BoardStatus>();
    const polling = feed.poll(() => call.promise);
    if (eventMeanwhile) feed.onEvent(status('event0000001'));
    if (outcome === 'ok') call.resolve(status('poll00000001'));
    else call.reject({ kind: 'not_paired', detail: '' });
    await polling;
    expect(feed.view.status?.boardId).toBe(wantBoard);
    expect(feed.view.error).toBeNull();
  });
  it('a failed poll clears the status and keeps the kind; an event clears the error', async () => {
    const feed = new StatusFeed(() => {});
    feed.onEvent(status('a'));
    await feed.poll(async () => { throw { kind: 'bluetooth_off', detail: 'x' }; });
    expect(feed.view).toEqual({ status: null, error: 'bluetooth_off' });
    await feed.poll(async () => { throw { kind: 'made_up' }; });
    expect(feed.view.error).toBe('internal');
    feed.onEvent(status('b'));
    expect(feed.view).toEqual({ status: status('b'), error: null });
  });
  it('a poll started after the event counts', async () => {
    const feed = new StatusFeed(() => {});
    feed.onEvent(status('event0000001'));
    await feed.poll(async () => status('poll00000002'));
    expect(feed.view.status?.boardId).toBe('poll00000002');
  });
});
