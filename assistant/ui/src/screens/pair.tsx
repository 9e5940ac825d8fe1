import { useEffect, useRef, useState } from 'preact/hooks';
import type { PairDevice, PairResult } from '../bridge/types';
import { errorAction, kindOf, type ErrorKind } from '../logic/errors';
import { ReplugWatch } from '../logic/ports';
import { T, fill } from '../i18n/zh-CN';
import { Heading, Primary, Rows } from '../ui/parts';
import { useShell } from '../ui/shell';

const PAIR_WINDOW_MS = 180_000;

function mmss(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function Pair() {
  const shell = useShell();
  const [running, setRunning] = useState(false);
  const [cli, setCli] = useState<string | null>(null);
  const [bluetoothOk, setBluetoothOk] = useState(false);
  const [choices, setChoices] = useState<PairDevice[] | null>(null);
  const [result, setResult] = useState<PairResult | null>(null);
  const [error, setError] = useState<ErrorKind | null>(null);
  const [deadline, setDeadline] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  const [manage, setManage] = useState<'closed' | 'open' | 'confirm'>('closed');
  const scanRef = useRef<() => void>(() => {});

  useEffect(() => {
    if (deadline === null || error || result) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [deadline, error, result]);

  const fail = (failure: unknown) => {
    const kind = kindOf(failure);
    setError(kind);
    // The footer's primary already carries this kind's action (a scan); a second button
    // with the same words beside the message would only confuse.
    shell.setError({ kind });
  };

  const pairWith = async (deviceId: string) => {
    setChoices(null);
    try {
      const r = await shell.bridge.invoke('board_pair', { deviceId });
      setResult(r);
    } catch (failure) {
      fail(failure);
    }
  };

  const scan = async () => {
    if (running) return;
    setRunning(true);
    shell.setBusy(true);
    setError(null);
    shell.setError(null);
    setResult(null);
    setChoices(null);
    setDeadline(Date.now() + PAIR_WINDOW_MS);
    setNow(Date.now());
    try {
      const install = await shell.bridge.invoke('cli_install');
      setCli(install.version);
      shell.setVerifiedCli(install.version);
      const devices = await shell.bridge.invoke('board_devices');
      setBluetoothOk(true);
      if (devices.length === 0) fail({ kind: 'no_device' });
      else if (devices.length === 1) await pairWith(devices[0].id);
      else setChoices(devices);
    } catch (failure) {
      fail(failure);
    } finally {
      setRunning(false);
      shell.setBusy(false);
    }
  };
  scanRef.current = () => void scan();

  // After a closed pairing window: unplugging and plugging the board back in scans again.
  useEffect(() => {
    if (error !== 'pair_window_closed') return;
    let alive = true;
    let seeded = false;
    const watch = new ReplugWatch(() => scanRef.current());
    const take = (ports: string[]) => {
      if (!alive) return;
      seeded = true;
      watch.take(ports);
    };
    const off = shell.bridge.on('device://changed', (boards) => take(boards.map((b) => b.portId)));
    shell.bridge.invoke('devices_list').then((boards) => { if (!seeded) take(boards.map((b) => b.portId)); }, () => {});
    return () => {
      alive = false;
      off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [error]);

  useEffect(() => {
    shell.report(result ? { state: 'success' } : error ? { state: 'problem' } : running ? { state: 'working' } : { state: 'waiting' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [result, error, running]);

  const forget = async () => {
    shell.setBusy(true);
    try {
      await shell.bridge.invoke('cli_install');
      await shell.bridge.invoke('board_unpair');
      setResult(null);
      setManage('closed');
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void forget() });
    } finally {
      shell.setBusy(false);
    }
  };

  const closed = error === 'pair_window_closed';
  const title = result ? [T.pair.doneTitle] : closed ? [T.pair.closedTitle1, T.pair.closedTitle2] : running ? [T.pair.runningTitle1, T.pair.runningTitle2] : [T.pair.title1, T.pair.title2];
  const rows = [
    { title: T.pair.rows[0], detail: cli ? fill(T.pair.cliVerified, { version: cli }) : '', status: cli ? ('ok' as const) : undefined, label: cli ? 'OK' : undefined },
    { title: T.pair.rows[1], status: bluetoothOk ? ('ok' as const) : undefined, label: bluetoothOk ? 'OK' : undefined },
    {
      title: T.pair.rows[2],
      detail: result ? fill(T.pair.paired, { name: result.name, id: result.boardId }) : '',
      status: result ? ('ok' as const) : closed ? ('timeout' as const) : undefined,
      label: result ? 'OK' : closed ? T.pair.timeout : undefined,
    },
  ];
  return (
    <section class="screen pair">
      <Heading lines={title} lead={running ? T.pair.runningLead : T.pair.lead} />
      {deadline !== null && !error && !result && <p class="chip" data-testid="countdown">{fill(T.pair.countdown, { time: mmss(deadline - now) })}</p>}
      <Rows rows={rows} />
      {choices && (
        <div class="choices">
          <p>{T.pair.choose}</p>
          {choices.map((d) => (
            <button key={d.id} onClick={() => void pairWith(d.id)}>{d.name} ({d.id})</button>
          ))}
        </div>
      )}
      <div class="manage">
        {manage === 'closed' && <button class="link" disabled={running || shell.busy} onClick={() => setManage('open')}>{T.pair.manage}</button>}
        {manage === 'open' && <button class="secondary" disabled={running || shell.busy} onClick={() => setManage('confirm')}>{T.pair.forget}</button>}
        {manage === 'confirm' && <button class="danger" disabled={running || shell.busy} onClick={() => void forget()}>{T.pair.forgetConfirm}</button>}
      </div>
      {result ? (
        <Primary onClick={() => void shell.advance()}>{T.next}</Primary>
      ) : (
        <Primary disabled={running} onClick={() => void scan()}>{error ? errorAction(error) : T.pair.scan}</Primary>
      )}
    </section>
  );
}
