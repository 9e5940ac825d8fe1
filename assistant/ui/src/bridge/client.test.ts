import { describe, expect, it } from 'vitest';
import { Bridge, BridgeFailure, dropSecretsFromAddress, readEvents } from './client';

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

// A back end whose /session answers `session` and every other path `status`/`body`.
function bridgeAnswering(status: number, body: string, seen: Request[] = [], session: [number, string] = [200, '{"token":"abc"}']) {
  return new Bridge({ fetchImpl: (async (url: string, init: RequestInit) => {
    seen.push(new Request('http://127.0.0.1' + url, init));
    return url === '/session' ? new Response(session[1], { status: session[0] }) : new Response(body, { status });
  }) as unknown as typeof fetch });
}

describe('session', () => {
  it('asks /session for the token once, with the cookie, and sends it on every command', async () => {
    const seen: Request[] = [];
    const bridge = bridgeAnswering(200, 'null', seen);
    await bridge.invoke('progress_reset');
    await bridge.invoke('progress_reset');
    const paths = seen.map((r) => new URL(r.url).pathname);
    expect(paths).toEqual(['/session', '/invoke/progress_reset', '/invoke/progress_reset']);
    expect(seen[0].method).toBe('GET');
    expect(seen[0].credentials).toBe('same-origin');
    expect(seen[0].headers.get('X-Rudix-Token')).toBeNull();
    expect(seen.slice(1).map((r) => r.headers.get('X-Rudix-Token'))).toEqual(['abc', 'abc']);
  });
  it.each([
    ['a refusal', 403, 'forbidden'],
    ['an answer without a token', 200, '{}'],
  ])('fails as internal on %s, and asks again next time', async (_n, status, body) => {
    const seen: Request[] = [];
    const bridge = bridgeAnswering(200, 'null', seen, [status, body]);
    await expect(bridge.invoke('progress_reset')).rejects.toMatchObject({ kind: 'internal' });
    await expect(bridge.invoke('progress_reset')).rejects.toMatchObject({ kind: 'internal' });
    expect(seen.map((r) => new URL(r.url).pathname)).toEqual(['/session', '/session']);
  });
});

describe('address', () => {
  it.each([
    ['/?token=abc', '/'],
    ['/?code=c0de#x', '/#x'],
    ['/?a=1&token=abc&code=c', '/?a=1'],
  ])('drops the secrets of %s', (address, left) => {
    const url = new URL('http://127.0.0.1:1' + address);
    const replaced: string[] = [];
    dropSecretsFromAddress(url as unknown as Location, { replaceState: (_s: unknown, _t: string, u: string) => replaced.push(u) } as unknown as History);
    expect(replaced).toEqual([left]);
  });
  it('leaves an address without secrets alone', () => {
    const replaced: string[] = [];
    dropSecretsFromAddress(new URL('http://127.0.0.1:1/?a=1') as unknown as Location, { replaceState: () => replaced.push('x') } as unknown as History);
    expect(replaced).toEqual([]);
  });
});

describe('invoke', () => {
  it('sends the token and the arguments and returns the result', async () => {
    const seen: Request[] = [];
    const result = await bridgeAnswering(200, '{"jobId":"j1"}', seen).invoke('flash_start', { portId: '/dev/x', target: 'iphone' });
    expect(result).toEqual({ jobId: 'j1' });
    expect(seen[1].headers.get('X-Rudix-Token')).toBe('abc');
    expect(new URL(seen[1].url).pathname).toBe('/invoke/flash_start');
    expect(await seen[1].json()).toEqual({ portId: '/dev/x', target: 'iphone' });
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
