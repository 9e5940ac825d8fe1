import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useState } from 'preact/hooks';
import { T, fill } from '../i18n/zh-CN';
import { useShell } from './shell';

// The screen's main button, shown in the footer's slot.
export function Primary(props: { onClick: () => void; disabled?: boolean; children: ComponentChildren; testId?: string }) {
  const shell = useShell();
  if (!shell.slot) return null;
  return createPortal(
    <button class="primary" data-testid={props.testId ?? 'primary'} disabled={props.disabled || shell.busy || shell.saving} onClick={props.onClick}>
      {props.children}
    </button>,
    shell.slot,
  );
}

export function Heading(props: { kicker?: string; lines: ComponentChildren[]; lead?: string }) {
  return (
    <div class="heading">
      {props.kicker && <p class="kicker">{props.kicker}</p>}
      <h1>
        {props.lines.map((l, i) => (
          <span class="line" key={i}>{l}</span>
        ))}
      </h1>
      {props.lead && <p class="lead">{props.lead}</p>}
    </div>
  );
}

export type RowStatus = 'ok' | 'running' | 'failed' | 'waiting' | 'timeout';
export function Rows(props: { rows: { title: string; detail?: string; status?: RowStatus; label?: string }[] }) {
  return (
    <ol class="rows">
      {props.rows.map((r, i) => (
        <li key={i} class={`row ${r.status ?? 'waiting'}`}>
          <span class="num">{String(i + 1).padStart(2, '0')}</span>
          <span class="row-title">{r.title}</span>
          {r.detail && <span class="row-detail">{r.detail}</span>}
          {r.label && <span class="row-status">{r.label}</span>}
        </li>
      ))}
    </ol>
  );
}

// Whole seconds since `since` (a Date.now() value), ticking once a second; 0 without one.
export function useElapsed(since: number | null): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (since === null) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [since]);
  return since === null ? 0 : Math.max(0, Math.floor((now - since) / 1000));
}

// A long wait said in words: what is happening, how long it usually takes, and how
// long it has taken so far.
export function Wait({ text, since }: { text: string; since: number }) {
  const seconds = useElapsed(since);
  return (
    <p class="notice wait" role="status" data-testid="wait">
      <span>{text}</span>
      <span class="elapsed">{fill(T.waited, { seconds })}</span>
    </p>
  );
}
