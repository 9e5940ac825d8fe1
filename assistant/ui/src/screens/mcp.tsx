import { useEffect, useRef, useState } from 'preact/hooks';
import type { AgentClient, ApplyResult, ConfigPatch } from '../bridge/types';
import { errorMessage, kindOf, normalizeKind, type ErrorKind } from '../logic/errors';
import { T, fill } from '../i18n/zh-CN';
import { Heading, Primary } from '../ui/parts';
import { useShell } from '../ui/shell';
import { RestoreSection, clientName } from './restore';

const ORDER = ['claude-code', 'claude-desktop', 'codex', 'cursor'];

// Failures grouped by kind with the clients they hit.
export function ErrorGroups({ patches, results, help }: { patches: ConfigPatch[]; results: ApplyResult[]; help?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const groups = new Map<ErrorKind, string[]>();
  const add = (kind: ErrorKind, id: string) => groups.set(kind, [...(groups.get(kind) ?? []), clientName(id)]);
  // A linked file has its own explanation beside its path.
  for (const p of patches) if (p.error && !p.link) add(normalizeKind(p.error.kind), p.clientId);
  for (const r of results) if (!r.ok) add(r.error?.kind ? normalizeKind(r.error.kind) : 'config_write_failed', r.clientId);
  const shown = groups.size > 0;
  useEffect(() => {
    if (shown) box.current?.scrollIntoView?.({ block: 'nearest' });
  }, [shown]);
  if (!shown) return null;
  return (
    <div class="error-groups" role="alert" ref={box}>
      {[...groups].map(([kind, names]) => (
        <p key={kind} data-kind={kind}>{names.join('、')}：{errorMessage(kind)}</p>
      ))}
      {help && <p class="help">{help}</p>}
    </div>
  );
}

function CopyBox({ text, shown }: { text: string; shown: string }) {
  const [copied, setCopied] = useState(false);
  let pre: HTMLPreElement | null = null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      if (pre) {
        const range = document.createRange();
        range.selectNodeContents(pre);
        const sel = getSelection();
        sel?.removeAllRanges();
        sel?.addRange(range);
      }
    }
  };
  return (
    <div class="copy-box" onCopy={(e: ClipboardEvent) => {
      // Copying the whole box gives the real paths, not the masked ones.
      const sel = getSelection()?.toString() ?? '';
      if (sel.trim() === shown.trim()) {
        e.clipboardData?.setData('text/plain', text);
        e.preventDefault();
      }
    }}>
      <pre ref={(el) => { pre = el; }}>{shown}</pre>
      <button onClick={() => void copy()}>{copied ? T.mcp.copied : T.mcp.copy}</button>
    </div>
  );
}

export function Mcp() {
  const shell = useShell();
  const [clients, setClients] = useState<AgentClient[] | null>(null);
  const [snippet, setSnippet] = useState('');
  const [selected, setSelected] = useState<string[]>([]);
  const [patches, setPatches] = useState<ConfigPatch[] | null>(null);
  const [results, setResults] = useState<ApplyResult[] | null>(null);

  const detect = async (keepSelection = false) => {
    try {
      const [list, snip] = await Promise.all([shell.bridge.invoke('mcp_detect'), shell.bridge.invoke('mcp_generic_snippet')]);
      setClients(list);
      setSnippet(snip.json);
      if (!keepSelection) setSelected(list.filter((c) => c.installed).map((c) => c.id));
      shell.setError(null);
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void detect(keepSelection) });
    }
  };
  useEffect(() => {
    shell.report({ state: 'waiting' });
    void detect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const toggle = (id: string) => {
    setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
    setPatches(null);
    setResults(null);
  };

  const preview = async () => {
    shell.setBusy(true);
    try {
      setPatches(await shell.bridge.invoke('mcp_preview', { clientIds: selected }));
      setResults(null);
      shell.setError(null);
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void preview() });
    } finally {
      shell.setBusy(false);
    }
  };

  const apply = async () => {
    const ids = (patches ?? []).filter((p) => !p.error).map((p) => p.clientId);
    shell.setBusy(true);
    try {
      const r = await shell.bridge.invoke('mcp_apply', { clientIds: ids });
      setResults(r);
      shell.report(r.every((x) => x.ok) ? { state: 'success' } : { state: 'problem' });
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void apply() });
    } finally {
      shell.setBusy(false);
    }
    await detect(true);
  };

  const sorted = [...(clients ?? [])].sort((a, b) => ORDER.indexOf(a.id) - ORDER.indexOf(b.id));
  const patchFailed = (patches ?? []).some((p) => p.error);
  const writable = (patches ?? []).filter((p) => !p.error);
  const resultFailed = (results ?? []).some((r) => !r.ok);
  const allGood = !!results && results.length > 0 && !resultFailed && !patchFailed;
  const manualOk = selected.length === 0 || patchFailed || resultFailed;
  useEffect(() => {
    if (patchFailed || resultFailed) shell.report({ state: 'problem', say: T.mcp.problemSay });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [patchFailed, resultFailed]);
  return (
    <section class="screen mcp">
      <Heading lines={[T.mcp.title]} />
      <ul class="clients">
        {sorted.map((c) => (
          <li key={c.id}>
            <label>
              <input type="checkbox" checked={selected.includes(c.id)} disabled={!c.installed} onChange={() => toggle(c.id)} />
              {clientName(c.id)} {!c.installed && <span class="muted">{T.mcp.missing}</span>}
            </label>
            <span class="path">{shell.mask(c.configPath)}</span>
          </li>
        ))}
      </ul>
      <ErrorGroups patches={patches ?? []} results={results ?? []} help={writable.length > 0 && !results ? T.mcp.othersPending : T.mcp.useManual} />
      {(patches ?? []).map((p) => (
        <div class="patch" key={p.clientId} data-client={p.clientId}>
          <h3>{clientName(p.clientId)}</h3>
          <p class="path">{shell.mask(p.path)}</p>
          {p.link && <p class="problem" data-testid="mcp-link">{fill(T.mcp.link, { path: shell.mask(p.link) })}</p>}
          {p.error?.kind === 'config_unparseable' && p.error.detail && (
            <p class="problem" data-testid="mcp-unparseable">{fill(T.mcp.unparseable, { where: p.error.detail })}</p>
          )}
          {/* The texts above ask for a new preview once the file is fixed: offer it here. */}
          {(p.link || p.error?.kind === 'config_unparseable') && !results && (
            <button class="secondary" data-testid="mcp-repreview" disabled={shell.busy} onClick={() => void preview()}>{T.mcp.previewAgain}</button>
          )}
          {p.error ? (
            <CopyBox text={p.after} shown={shell.mask(p.after)} />
          ) : (
            <div class="diff">
              <div><h4>{T.mcp.before}</h4><pre>{p.before ? shell.mask(p.before) : T.mcp.none}</pre></div>
              <div><h4>{T.mcp.after}</h4><pre>{shell.mask(p.after)}</pre></div>
            </div>
          )}
        </div>
      ))}
      {(results ?? []).map((r) => (
        <p key={r.clientId} class={`notice ${r.ok ? 'ok' : ''}`}>
          {clientName(r.clientId)}：{r.ok ? T.mcp.written : T.mcp.notWritten}
          {r.backupPath && ` · ${shell.mask(r.backupPath)}`}
        </p>
      ))}
      {snippet && (
        <details class="fold">
          <summary>{T.mcp.manual}</summary>
          <div class="diff"><div><h4>{T.mcp.before}</h4><pre>{T.mcp.none}</pre></div><div><h4>{T.mcp.after}</h4><pre>{shell.mask(snippet)}</pre></div></div>
          <CopyBox text={snippet} shown={shell.mask(snippet)} />
        </details>
      )}
      <RestoreSection onClients={setClients} />
      {/* The footer always offers the next thing to do: preview the selection, write
          what can be written, then go on. Going on without writing is offered only
          once nothing is left to write. */}
      {selected.length > 0 && !patches ? (
        <Primary onClick={() => void preview()}>{T.mcp.preview}</Primary>
      ) : writable.length > 0 && !results ? (
        <Primary testId="mcp-apply" onClick={() => void apply()}>{T.mcp.apply}</Primary>
      ) : allGood ? (
        <Primary onClick={() => void shell.advance()}>{T.mcp.next}</Primary>
      ) : (
        <Primary disabled={!manualOk} onClick={() => void shell.advance()}>{T.mcp.manualNext}</Primary>
      )}
    </section>
  );
}
