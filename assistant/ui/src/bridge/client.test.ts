import { describe, expect, it } from 'vitest';
import { Bridge, BridgeFailure, readEvents } from './client';

function stream(chunks: string[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({ start(c) { for (const x of chunks) c.enqueue(enc.encode(x)); c.close(); } });
}

describe('event stream reading', () => {
  it('splits events across chunk borders and skips pings', async () => {
    const got: [string, string][] = [];
    await readEvents(stream([': ping\n\nevent: board://sta', 'tus\ndata: {"reachable":true}\n\n', 'event: device://changed\r\ndata: []\r\n\r\n']), (e, d) => got.push([e, d]));
    expect(got).toEqual([['board://status', '{"reachable":true}'], ['device://changed', '[]']]);
  });
});

describe('invoke', () => {
  function bridgeAnswering(status: number, body: string, seen: Request[] = []) {
    return new Bridge({ token: 'abc', fetchImpl: (async (url: string, init: RequestInit) => { seen.push(new Request('http://127.0.0.1' + url, init)); return new Response(body, { status }); }) as unknown as typeof fetch });
  }
  it('sends the token and the arguments and returns the result', async () => {
    const seen: Request[] = [];
    const result = await bridgeAnswering(200, '{"jobId":"j1"}', seen).invoke('flash_start', { portId: '/dev/x', target: 'iphone' });
    expect(result).toEqual({ jobId: 'j1' });
    expect(seen[0].headers.get('X-Rudix-Token')).toBe('abc');
    expect(new URL(seen[0].url).pathname).toBe('/invoke/flash_start');
    expect(await seen[0].json()).toEqual({ portId: '/dev/x', target: 'iphone' });
  });
  it.each([
    ['an AppError', 409, '{"kind":"port_busy","detail":"held"}', 'port_busy'],
    ['a bridge error', 400, '{"bridgeError":"unknown command"}', 'internal'],
    ['a refusal', 403, 'forbidden', 'internal'],
  ])('rejects with the kind of %s', async (_n, status, body, kind) => {
    await expect(bridgeAnswering(status, body).invoke('devices_list')).rejects.toMatchObject({ kind });
    await expect(bridgeAnswering(status, body).invoke('devices_list')).rejects.toBeInstanceOf(BridgeFailure);
  });
  it('null results stay null', async () => {
    expect(await bridgeAnswering(200, 'null').invoke('progress_reset')).toBeNull();
  });
});
