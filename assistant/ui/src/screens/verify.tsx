import { useEffect, useState } from 'preact/hooks';
import type { Screenshot } from '../bridge/types';
import { errorAction, kindOf, type ErrorKind } from '../logic/errors';
import { T } from '../i18n/zh-CN';
import { Heading, Primary, Wait } from '../ui/parts';
import { useShell } from '../ui/shell';

const BUSY_RETRIES = 2;
const BUSY_PAUSE_MS = 1000;

// Takes the screenshot, trying again (at most twice) while the phone app holds the board.
export async function screenshotWithRetry(
  take: () => Promise<Screenshot>, onBusy: () => void, pause: (ms: number) => Promise<void>,
): Promise<Screenshot> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await take();
    } catch (failure) {
      if (kindOf(failure) !== 'board_busy' || attempt >= BUSY_RETRIES) throw failure;
      onBusy();
      await pause(BUSY_PAUSE_MS);
    }
  }
}

export function Verify() {
  const shell = useShell();
  const [shot, setShot] = useState<Screenshot | null>(null);
  const [error, setError] = useState<ErrorKind | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [homeOk, setHomeOk] = useState(false);
  const [understood, setUnderstood] = useState(false);
  // The long call running now, and since when (for the words shown while it runs).
  const [working, setWorkingOn] = useState<{ what: 'shot' | 'home'; since: number } | null>(null);
  const setWorking = (what: 'shot' | 'home' | null) => setWorkingOn(what ? { what, since: Date.now() } : null);

  useEffect(() => {
    // "It works" is said only once Home went through; while a call runs, what it does.
    shell.report(
      homeOk ? { state: 'success', say: T.verify.doneSay }
        : error ? { state: 'problem', say: error === 'not_mirroring' ? T.verify.unlockSay : null }
          : working ? { state: 'working', say: working.what === 'shot' ? T.verify.shotSay : T.verify.homeSay }
            : { state: 'waiting' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [homeOk, error, working]);

  const fail = (kind: ErrorKind) => {
    setError(kind);
    shell.setError({ kind, retry: () => act(kind) });
  };

  const screenshot = async () => {
    setWorking('shot');
    shell.setBusy(true);
    try {
      if (error === 'decoder_missing') await shell.bridge.invoke('cli_install');
      const s = await screenshotWithRetry(
        () => shell.bridge.invoke('verify_screenshot'),
        () => shell.setError({ kind: 'board_busy' }),
        (ms) => new Promise((r) => setTimeout(r, ms)),
      );
      setShot(s);
      setError(null);
      shell.setError(null);
    } catch (failure) {
      fail(kindOf(failure));
    } finally {
      setWorking(null);
      shell.setBusy(false);
    }
  };

  const pressHome = async () => {
    setConfirming(false);
    setWorking('home');
    shell.setBusy(true);
    try {
      await shell.bridge.invoke('verify_press_home');
      setHomeOk(true);
      setError(null);
      shell.setError(null);
    } catch (failure) {
      fail(kindOf(failure));
    } finally {
      setWorking(null);
      shell.setBusy(false);
    }
  };

  function act(kind: ErrorKind) {
    if (kind === 'not_paired') void shell.resetAndGo('pair', 'pair');
    else if (kind === 'android_screen_unsupported') shell.go('phone-setup');
    else if (shot) setConfirming(true);
    else void screenshot();
  }

  return (
    <section class="screen verify">
      <Heading lines={[shot && error ? T.verify.homeTitle : T.verify.title]} />
      <div class="phone-frame" data-testid="phone-frame">
        {shot && <img alt="" src={`data:image/png;base64,${shot.pngBase64}`} width={shot.width} height={shot.height} />}
      </div>
      {working && <Wait text={working.what === 'shot' ? T.verify.shotWait : T.verify.homeWait} since={working.since} />}
      <button class="secondary" disabled={!!working} onClick={() => void screenshot()}>{T.verify.shot}</button>
      {shot && !homeOk && !confirming && <button disabled={!!working} onClick={() => setConfirming(true)}>{T.verify.home}</button>}
      {confirming && <button class="danger" onClick={() => void pressHome()}>{T.verify.homeConfirm}</button>}
      {homeOk && (
        <div class="consent">
          <p class="notice ok">{T.verify.homeDone}</p>
          <p class="note">{T.verify.note}</p>
          <label><input type="checkbox" checked={understood} onChange={(e) => setUnderstood((e.target as HTMLInputElement).checked)} /> {T.verify.understood}</label>
        </div>
      )}
      <div class="verify-actions">
        <button class="link" onClick={() => void shell.resetAndGo('pair', 'pair')}>{T.verify.pairAgain}</button>
        <button class="link" onClick={() => shell.go('phone-setup')}>{T.verify.toSetup}</button>
      </div>
      {error && <span class="sr-only">{errorAction(error)}</span>}
      <Primary disabled={!homeOk || !understood} onClick={() => void shell.advance()}>{T.complete}</Primary>
    </section>
  );
}
