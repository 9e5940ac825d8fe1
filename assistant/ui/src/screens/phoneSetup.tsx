import { useEffect, useRef, useState } from 'preact/hooks';
import type { BoardStatus, LinkChoice } from '../bridge/types';
import { kindOf } from '../logic/errors';
import { GUIDE, WIFI_FORM } from '../i18n/guide';
import { T, fill } from '../i18n/zh-CN';
import { Heading, Primary } from '../ui/parts';
import { useShell } from '../ui/shell';

const POLL_MS = 700;
const EVENT_QUIET_MS = 1000;
const NEXT_STEP_MS = 320;
const SECOND_TIP_MS = 60_000;
const SSID_MAX = 32;

type Detector = ((s: BoardStatus) => boolean) | null;

function guideSteps(phone: string, link: LinkChoice): { id: string; detect: Detector; toggle?: boolean }[] {
  if (phone === 'android') {
    return [
      { id: 'androidPair', detect: null }, { id: 'androidNetwork', detect: null }, { id: 'androidToggle', detect: null, toggle: true },
      { id: 'androidStart', detect: null }, { id: 'androidConsent', detect: null },
    ];
  }
  return [
    { id: 'assist', detect: null, toggle: true },
    link === 'ble' ? { id: 'ble', detect: (s) => s.hid?.ble === true } : { id: 'usb', detect: null },
    { id: 'mirror', detect: (s) => s.mirroring && !s.frozen },
  ];
}

// The board's name as the phone lists it.
export function boardName(status: BoardStatus | null, mirror: boolean): string {
  let name = (status?.name ?? 'Tapline').replace(/^CLI /, '');
  const id = status?.boardId ?? '';
  const suffix = ' ' + id.slice(-4).toUpperCase();
  if (mirror && id.length >= 4 && name.endsWith(suffix)) name = name.slice(0, -suffix.length);
  return name;
}

export function PhoneSetup() {
  const shell = useShell();
  const phone = shell.progress.phone ?? 'iphone';
  const link: LinkChoice = shell.progress.link ?? 'ble';
  const steps = guideSteps(phone, link);
  const [index, setIndex] = useState(0);
  const [status, setStatus] = useState<BoardStatus | null>(null);
  const [stepStart, setStepStart] = useState(Date.now());
  const [now, setNow] = useState(Date.now());
  const [wifiOpen, setWifiOpen] = useState(false);
  const [wifiJoined, setWifiJoined] = useState(false);
  const [wifiFailed, setWifiFailed] = useState(false);
  const [ssid, setSsid] = useState('');
  const [switching, setSwitching] = useState(false);
  const passwordRef = useRef<HTMLInputElement>(null);
  const advancing = useRef(false);

  // Own status polling (faster than the shell's), with events winning over polls.
  useEffect(() => {
    let alive = true;
    let inFlight = false;
    let lastEvent = 0;
    let serial = 0;
    const off = shell.bridge.on('board://status', (s) => {
      if (!alive) return;
      lastEvent = Date.now();
      serial++;
      setStatus(s);
    });
    const timer = setInterval(async () => {
      if (inFlight || Date.now() - lastEvent < EVENT_QUIET_MS) return;
      inFlight = true;
      const seen = serial;
      try {
        const s = await shell.bridge.invoke('board_status');
        if (alive && seen === serial) setStatus(s);
      } catch {
        // keep the last status; the next poll tries again
      } finally {
        inFlight = false;
      }
    }, POLL_MS);
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      alive = false;
      off();
      clearInterval(timer);
      clearInterval(tick);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const finished = index >= steps.length;
  const step = steps[Math.min(index, steps.length - 1)];
  const detected = !finished && !!step.detect && !!status?.reachable && !!status?.paired && step.detect(status);

  const moveOn = () => {
    if (advancing.current) return;
    advancing.current = true;
    setTimeout(() => {
      advancing.current = false;
      setIndex((i) => i + 1);
      setStepStart(Date.now());
    }, NEXT_STEP_MS);
  };
  useEffect(() => {
    if (detected) moveOn();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [detected, index]);

  const guide = GUIDE[step.id];
  const late = now - stepStart >= SECOND_TIP_MS;
  useEffect(() => {
    shell.report(finished ? { state: 'success' } : wifiFailed ? { state: 'problem', say: T.setup.joinFailedSay } : { state: 'waiting', say: late ? guide.tips[0] : null });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [finished, late, index, wifiFailed]);

  const onWifi = !!status?.reachable && !!status?.paired && status?.network === 'sta' && status?.via === 'wifi';

  const join = async (e: Event) => {
    e.preventDefault();
    const password = passwordRef.current?.value ?? '';
    if (passwordRef.current) passwordRef.current.value = '';  // never kept by the page
    setWifiFailed(false);
    shell.setBusy(true);
    try {
      const net = await shell.bridge.invoke('board_wifi_join', { ssid, password });
      if (net.via !== 'wifi') throw { kind: 'wifi_join_failed' };
      setWifiJoined(true);
      setWifiOpen(false);
      shell.setError(null);
    } catch (failure) {
      setWifiFailed(true);
      shell.setError({ kind: kindOf(failure) });
    } finally {
      shell.setBusy(false);
    }
  };

  const switchLink = async (mode: LinkChoice) => {
    if (mode === link) return;
    setSwitching(true);
    shell.setBusy(true);
    try {
      await shell.bridge.invoke('board_hid_mode', { mode });
      shell.setBusy(false);
      if (await shell.saveProgress({ ...shell.progress, link: mode })) {
        setIndex(0);
        setStepStart(Date.now());
      }
      shell.setError(null);
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void switchLink(mode) });
    } finally {
      setSwitching(false);
      shell.setBusy(false);
    }
  };

  const name = boardName(status, step.id === 'mirror');
  const sub = (t: string) => fill(t, { board: name });
  return (
    <section class="screen phone-setup">
      <Heading kicker={fill(T.setup.kicker, { phone: phone.toUpperCase(), link: link === 'ble' ? T.setup.linkBle : T.setup.linkUsb })} lines={[T.setup.title]} />
      <ol class="guide-steps">
        {steps.map((s, i) => (
          <li key={s.id} class={i < index ? 'done' : i === index ? 'current' : ''}>{GUIDE[s.id].accent}</li>
        ))}
      </ol>
      {!finished && (
        <div class="guide" data-step={step.id}>
          <p class="guide-line">{guide.prefix}<em>{guide.accent}</em>{guide.suffix}</p>
          <p class="guide-path">{guide.path}</p>
          <div class="mock-phone" aria-hidden="true">
            <div class="mock-crumb">‹ {guide.crumb}</div>
            <div class="mock-title">{guide.page}</div>
            <div class={`mock-row ${detected ? 'on' : ''}`}>
              <span>{sub(guide.item)}</span>
              {steps[index].toggle ? <span class="toggle" /> : <span>›</span>}
            </div>
          </div>
          {detected && <p class="chip ok">{T.setup.detected}</p>}
          <p class="tip">{late ? guide.tips[1] : guide.tips[0]}</p>
          <button class="secondary" onClick={moveOn}>{guide.action}</button>
        </div>
      )}
      {phone === 'iphone' && (
        <div class="wifi">
          <p class={`row ${onWifi || wifiJoined ? 'ok' : ''}`}>{T.setup.wifiRow}{(onWifi || wifiJoined) && ' · OK'}</p>
          {wifiJoined && <p class="notice ok">{T.setup.joined}</p>}
          {!wifiOpen && !(onWifi || wifiJoined) && <button class="link" onClick={() => setWifiOpen(true)}>{WIFI_FORM.title}</button>}
          {wifiOpen && (
            <form onSubmit={join} class="wifi-form">
              <p class="help">{WIFI_FORM.hint}</p>
              <label>{T.setup.ssid}<input name="ssid" required maxLength={SSID_MAX} value={ssid} onInput={(e) => setSsid((e.target as HTMLInputElement).value)} /></label>
              <label>{T.setup.password}<input name="password" type="password" ref={passwordRef} autocomplete="off" /></label>
              <button type="submit" disabled={shell.busy}>{T.setup.join}</button>
              <button type="button" class="link" onClick={() => setWifiOpen(false)}>{T.setup.keepLink}</button>
            </form>
          )}
          <fieldset class="switch">
            <label><input type="radio" name="hid" checked={link === 'ble'} disabled={switching} onChange={() => void switchLink('ble')} /> {T.setup.switchBle}</label>
            <label><input type="radio" name="hid" checked={link === 'usb'} disabled={switching} onChange={() => void switchLink('usb')} /> {T.setup.switchUsb}</label>
            <p class="help">{switching ? T.setup.switching : T.setup.switchHelp}</p>
          </fieldset>
        </div>
      )}
      <button class="link" onClick={() => void shell.bridge.invoke('open_external', { linkId: 'docs', expectedUrl: shell.links.links.docs }).catch((f) => shell.setError({ kind: kindOf(f) }))}>
        {T.setup.docs}
      </button>
      <Primary disabled={!finished} onClick={() => void shell.advance()}>{T.setup.finished}</Primary>
    </section>
  );
}
