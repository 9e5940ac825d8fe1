import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge/client';
import type { LinkManifest, Progress, Screen, Step } from '../bridge/types';
import { errorAction, errorMessage, kindOf, type ErrorKind } from '../logic/errors';
import { bubbleText } from '../logic/bubble';
import { makeMasker } from '../logic/mask';
import {
  RAIL_LABELS, STEPS, backTarget, backVisible, isDone, isStep, planAdvance, railClickable,
  resetFrom, stepNumber, type AdvanceOptions, type ReturnMarker,
} from '../logic/progress';
import { startUp, type Started } from '../logic/startup';
import { StatusFeed, type StatusView } from '../logic/statusFeed';
import { T } from '../i18n/zh-CN';
import { ShellContext, type ShellApi, type ShownError, type StageReport } from './shell';
import { Mascot } from './Mascot';
import { ScreenView } from '../screens';

const DASHBOARD_POLL_MS = 2500;

export function App({ bridge, nativeWindow }: { bridge: Bridge; nativeWindow: boolean }) {
  const [started, setStarted] = useState<Started | null>(null);
  const [startError, setStartError] = useState<ErrorKind | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [links, setLinks] = useState<LinkManifest | null>(null);
  const [screen, setScreen] = useState<Screen>('welcome');
  const [portId, setPortId] = useState('');
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [marker, setMarker] = useState<ReturnMarker>(null);
  const [statusView, setStatusView] = useState<StatusView>({ status: null, error: null });
  const [refresh, setRefresh] = useState(0);
  const [stage, setStage] = useState<StageReport>({ state: 'idle' });
  const [shownError, setShownError] = useState<ShownError | null>(null);
  const [verifiedCli, setVerifiedCli] = useState<string | null>(null);
  const savingRef = useRef(false);
  const [slot, setSlot] = useState<HTMLElement | null>(null);

  const boot = useCallback(async () => {
    setStartError(null);
    setStarted(null);
    try {
      const s = await startUp({
        bootstrap: () => bridge.invoke('app_bootstrap'),
        links: () => bridge.invoke('links_get'),
        selectAutomatic: (id) => bridge.invoke('device_select', { portId: id, automatic: true }),
        save: (p) => bridge.invoke('progress_save', { progress: p }).then(() => undefined),
      });
      setStarted(s);
      setProgress(s.progress);
      setLinks(s.links);
      setPortId(s.portId);
      setScreen(s.screen);
      setVerifiedCli(s.bootstrap.verifiedCliVersion);
    } catch (failure) {
      setStartError(kindOf(failure));
    }
  }, [bridge]);

  useEffect(() => {
    document.title = T.title;
    void boot();
  }, [boot]);

  // Board status feed: on the dashboard and the phone-setup screen once pairing is done.
  const feedActive = !!started && !!progress && (isDone(progress, 'pair') || !!progress.completedAt) &&
    (screen === 'dashboard' || screen === 'phone-setup');
  useEffect(() => {
    if (!feedActive) return;
    const feed = new StatusFeed(setStatusView);
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = bridge.on('board://status', (s) => !stopped && feed.onEvent(s));
    const poll = async () => {
      await feed.poll(() => bridge.invoke('board_status'));
      if (!stopped && screen === 'dashboard') timer = setTimeout(poll, DASHBOARD_POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      off();
      if (timer) clearTimeout(timer);
    };
  }, [feedActive, screen, refresh, bridge]);

  const go = useCallback((next: Screen) => {
    if (busy || savingRef.current) return;
    setShownError(null);
    setStage({ state: 'idle' });
    setScreen(next);
  }, [busy]);

  const save = useCallback(async (next: Progress, then?: () => void): Promise<boolean> => {
    if (savingRef.current) return false;
    savingRef.current = true;
    setSaving(true);
    try {
      await bridge.invoke('progress_save', { progress: next });
      setProgress(next);
      setShownError(null);
      then?.();
      return true;
    } catch (failure) {
      setShownError({ kind: kindOf(failure), retry: () => void save(next, then) });
      return false;
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  }, [bridge]);

  const advance = useCallback(async (options: AdvanceOptions = {}) => {
    if (!progress) return;
    const plan = planAdvance(screen, progress, marker, options, new Date().toISOString());
    if (plan.kind === 'ignore') return;
    if (plan.kind === 'return') {
      setMarker(null);
      setShownError(null);
      setScreen('dashboard');
      return;
    }
    await save(plan.progress, () => {
      if (plan.clearPort) setPortId('');
      setStage({ state: 'idle' });
      setScreen(plan.next);
    });
  }, [progress, screen, marker, save]);

  const back = useCallback(() => {
    if (!progress || busy || saving) return;
    const target = backTarget(screen, progress, marker);
    if (!target) return;
    if (target.clearMarker) setMarker(null);
    go(target.screen);
  }, [progress, screen, marker, busy, saving, go]);

  // After a screen change the focus goes to the new screen's heading, so a screen
  // reader announces it and Tab continues from the top of the new screen.
  // While a save runs the pane is inert and cannot take the focus, so a screen
  // reached through a save gets it once the save has ended.
  const paneRef = useRef<HTMLElement>(null);
  const focusedScreen = useRef<Screen | null>(null);
  useEffect(() => {
    if (saving || focusedScreen.current === screen) return;
    const heading = paneRef.current?.querySelector<HTMLElement>('h1');
    if (!heading) return;
    focusedScreen.current = screen;
    heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
    paneRef.current?.scrollTo?.({ top: 0 });
  }, [screen, !!started, saving]);
  // A new error is brought into view: it sits at the top of the pane.
  useEffect(() => {
    if (shownError) paneRef.current?.scrollTo?.({ top: 0 });
  }, [shownError]);

  const mask = useMemo(
    () => (started ? makeMasker(started.bootstrap.homeDir, started.bootstrap.platform) : (t: string) => t),
    [started],
  );

  if (!started || !progress || !links) {
    return (
      <div class="boot">
        <Mascot screen="welcome" state={startError ? 'problem' : 'waiting'} />
        {startError ? (
          <div class="boot-error" role="alert">
            <h1>{T.shell.startFailed}</h1>
            <p>{errorMessage(startError)}</p>
            <button class="primary" onClick={() => void boot()}>{T.retry}</button>
          </div>
        ) : (
          <p class="loading">{T.loading}</p>
        )}
      </div>
    );
  }

  const shell: ShellApi = {
    bridge, bootstrap: { ...started.bootstrap, progress, verifiedCliVersion: verifiedCli }, links, progress, screen, portId,
    slot, busy, saving, marker, status: statusView.status, statusError: statusView.error, refresh, nativeWindow,
    advance, go, back, setBusy, report: setStage, setError: setShownError, mask,
    choosePort: (id) => {
      setPortId(id);
      if (marker === 'flash') {
        setShownError(null);
        setScreen('flash');
      } else void advance();
    },
    choosePortClear: () => setPortId(''),
    setMarker,
    saveProgress: (p) => save(p),
    resetAndGo: async (from: Step, to: Screen) => {
      await save(resetFrom(progress, from), () => setScreen(to));
    },
    restart: async () => {
      await bridge.invoke('progress_reset');
      setPortId('');
      setMarker(null);
      setStatusView({ status: null, error: null });
      await boot();
    },
    setLinks, setVerifiedCli, bumpRefresh: () => setRefresh((n) => n + 1),
    firmwareFor: (phone) => started.bootstrap.manifest.firmware.find((f) => f.target === phone),
  };

  const status = statusView.status;
  const linkTag = status?.reachable
    ? ['LINK', (status.via ?? '').toUpperCase(), status.boardId ?? ''].filter(Boolean).join(' · ')
    : T.shell.linkOffline;
  const locked = busy || saving;
  const big = isStep(screen) ? stepNumber(screen) : screen === 'dashboard' && progress.completedAt ? 'OK' : '–';
  const say = bubbleText({
    error: shownError?.kind ?? null,
    problemSay: stage.state === 'problem' ? stage.say ?? null : null,
    screenSay: stage.say ?? null,
    defaultSay: T.say[screen],
    genericHint: T.shell.errorHint,
  });
  const mascotState = shownError ? 'problem' : stage.state;
  const percent = stage.state === 'success' ? 100 : stage.percent ?? null;

  return (
    <ShellContext.Provider value={shell}>
      <div class="app">
        <header class="header">
          <span class="brand">{T.title}</span>
          <span class="tag">{started.bootstrap.mock ? T.shell.tagMock : T.shell.tag}</span>
          <span class="tag link" data-testid="link-tag">{linkTag}</span>
          <button class="status-button" disabled={locked} onClick={() => { setMarker(null); go('dashboard'); }}>
            {T.shell.status}
          </button>
        </header>
        <nav class="rail" aria-label={T.rail.title}>
          <ol>
            {STEPS.map((s) => {
              const clickable = !locked && railClickable(s, screen, marker);
              const cls = [s === screen ? 'current' : '', isDone(progress, s) ? 'done' : ''].join(' ');
              return (
                <li key={s} class={cls}>
                  <button disabled={!clickable} aria-current={s === screen ? 'step' : undefined} onClick={() => go(s)}>
                    <span class="num">{stepNumber(s)}</span> <span class="label">{RAIL_LABELS[s]}</span>
                  </button>
                </li>
              );
            })}
          </ol>
        </nav>
        <aside class="stage">
          <div class="ring" data-percent={percent ?? ''}>
            <svg viewBox="0 0 120 120" width="120" height="120" class="ring-svg" aria-hidden="true">
              <circle cx="60" cy="60" r="54" class="ring-track" />
              {percent !== null && (
                <circle cx="60" cy="60" r="54" class="ring-fill" stroke-dasharray={`${(percent / 100) * 339.3} 339.3`} transform="rotate(-90 60 60)" />
              )}
            </svg>
            <Mascot screen={screen} state={mascotState} />
          </div>
          <div class="big-number">{big}</div>
          <p class="bubble" data-testid="bubble" aria-live="polite">{say}</p>
        </aside>
        <main class="pane" ref={paneRef} aria-busy={saving} inert={saving ? true : undefined}>
          {shownError && (
            <div class="error" role="alert" data-kind={shownError.kind}>
              <p>{errorMessage(shownError.kind)}</p>
              {shownError.retry && (
                <button onClick={() => shownError.retry?.()}>{shownError.actionLabel ?? errorAction(shownError.kind)}</button>
              )}
            </div>
          )}
          <ScreenView screen={screen} />
        </main>
        <footer class="footer">
          {backVisible(screen, progress) && (
            <button class="back" disabled={locked} onClick={back}>{T.back}</button>
          )}
          <span class="hint">
            {screen === 'flash' && busy ? T.shell.noUnplug : screen === 'mcp' ? T.shell.backupFirst : saving ? T.shell.saving : ''}
          </span>
          <div class="primary-slot" ref={setSlot} />
        </footer>
      </div>
    </ShellContext.Provider>
  );
}
