import { describe, expect, it } from 'vitest';
import { screenshotWithRetry } from './verify';

const shot = { pngBase64: 'iVBORw0KGgo=', width: 1, height: 1 };

describe('verify screenshot retries', () => {
  it.each([
    ['busy twice then an image', ['board_busy', 'board_busy', 'ok'], 'ok', 3, 2],
    ['busy three times: no fourth attempt', ['board_busy', 'board_busy', 'board_busy', 'ok'], 'board_busy', 3, 2],
    ['another error is not retried', ['not_mirroring', 'ok'], 'not_mirroring', 1, 0],
  ])('%s', async (_n, outcomes, want, attempts, pauses) => {
    let calls = 0;
    let paused = 0;
    const take = async () => {
      const o = outcomes[calls++];
      if (o === 'ok') return shot;
      throw { kind: o, detail: '' };
    };
    const result = screenshotWithRetry(take, () => {}, async () => { paused++; });
    if (want === 'ok') await expect(result).resolves.toEqual(shot);
    else await expect(result).rejects.toMatchObject({ kind: want });
    expect(calls).toBe(attempts);
    expect(paused).toBe(pauses);
  });
});
