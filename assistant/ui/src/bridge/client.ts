// The page's one way to the back end: commands over POST /invoke/<name> and events
// over one text/event-stream read with fetch (EventSource cannot send the token).
// The token comes from GET /session, which answers only the page's own session cookie:
// it is in no address, and a reload of the page gets it again.
import type { Command, Commands, EventName, Events } from './types';

export class BridgeFailure extends Error {
  constructor(readonly kind: string, readonly detail: string) {
    super(kind);
  }
}

export interface BridgeOptions {
  fetchImpl?: typeof fetch;
  reconnectMs?: number;
}

type Handler<E extends EventName> = (payload: Events[E]) => void;

export class Bridge {
  private token: Promise<string> | null = null;
  private readonly fetchImpl: typeof fetch;
  private readonly reconnectMs: number;
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  private streaming = false;
  private stopped = false;

  constructor(options: BridgeOptions = {}) {
    this.fetchImpl = options.fetchImpl ?? fetch.bind(globalThis);
    this.reconnectMs = options.reconnectMs ?? 1000;
  }

  // A failed command rejects with the back end's error object ({kind, detail}); a
  // bridge-level refusal or a lost connection rejects as kind "internal".
  async invoke<C extends Command>(command: C, args: Commands[C][0] = {} as Commands[C][0]): Promise<Commands[C][1]> {
    const token = await this.session();
    let response: Response;
    try {
      response = await this.fetchImpl(`/invoke/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Rudix-Token': token },
        body: JSON.stringify(args),
      });
    } catch {
      throw new BridgeFailure('internal', 'bridge unreachable');
    }
    const text = await response.text();
    let body: unknown = null;
    try {
      body = text === '' ? null : JSON.parse(text);
    } catch {
      throw new BridgeFailure('internal', 'unreadable answer');
    }
    if (response.status === 200) return body as Commands[C][1];
    if (response.status === 409 && body && typeof body === 'object' && 'kind' in body) {
      const err = body as { kind: unknown; detail?: unknown };
      throw new BridgeFailure(String(err.kind), typeof err.detail === 'string' ? err.detail : '');
    }
    const why = body && typeof body === 'object' && 'bridgeError' in body ? String((body as { bridgeError: unknown }).bridgeError) : `HTTP ${response.status}`;
    throw new BridgeFailure('internal', why);
  }

  // Subscribes to one event; the returned function unsubscribes. The stream opens
  // with the first subscription and stays open (reconnecting) for the page's life.
  on<E extends EventName>(event: E, handler: Handler<E>): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const h = handler as (payload: unknown) => void;
    set.add(h);
    this.startStream();
    return () => set!.delete(h);
  }

  stop(): void {
    this.stopped = true;
  }

  // The token, asked for once per page load; a failed ask is tried again next time.
  private session(): Promise<string> {
    if (!this.token) {
      this.token = this.askToken();
      this.token.catch(() => (this.token = null));
    }
    return this.token;
  }

  private async askToken(): Promise<string> {
    let response: Response;
    try {
      response = await this.fetchImpl('/session', { credentials: 'same-origin' });
    } catch {
      throw new BridgeFailure('internal', 'bridge unreachable');
    }
    if (response.status !== 200) throw new BridgeFailure('internal', `session: HTTP ${response.status}`);
    const body: unknown = await response.json().catch(() => null);
    if (!body || typeof body !== 'object' || typeof (body as { token?: unknown }).token !== 'string') {
      throw new BridgeFailure('internal', 'session: unreadable answer');
    }
    return (body as { token: string }).token;
  }

  dispatch(event: string, data: string): void {
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  private startStream(): void {
    if (this.streaming) return;
    this.streaming = true;
    void this.readLoop();
  }

  private async readLoop(): Promise<void> {
    while (!this.stopped) {
      try {
        const token = await this.session();
        const response = await this.fetchImpl('/events', { headers: { 'X-Rudix-Token': token } });
        if (response.ok && response.body) await readEvents(response.body, (e, d) => this.dispatch(e, d));
      } catch {
        // dropped: reconnect below
      }
      if (this.stopped) break;
      await new Promise((r) => setTimeout(r, this.reconnectMs));
    }
  }
}

// Parses a text/event-stream body into (event, data) pairs; comments are skipped.
export async function readEvents(body: ReadableStream<Uint8Array>, emit: (event: string, data: string) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let event = 'message';
  let data: string[] = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let newline: number;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline).replace(/\r$/, '');
      buffer = buffer.slice(newline + 1);
      if (line === '') {
        if (data.length) emit(event, data.join('\n'));
        event = 'message';
        data = [];
      } else if (line.startsWith(':')) {
        continue;
      } else if (line.startsWith('event:')) {
        event = line.slice(6).trim();
      } else if (line.startsWith('data:')) {
        data.push(line.slice(5).replace(/^ /, ''));
      }
    }
  }
}

// The first load's address may carry the token or a one-time code; neither stays in
// the address bar (nor comes back with a reload).
export function dropSecretsFromAddress(loc: Location, hist: History): void {
  const params = new URLSearchParams(loc.search);
  if (!params.has('token') && !params.has('code')) return;
  params.delete('token');
  params.delete('code');
  const rest = params.toString();
  hist.replaceState(null, '', loc.pathname + (rest ? '?' + rest : '') + loc.hash);
}
