import { useEffect, useState } from 'preact/hooks';
import type { AgentClient } from '../bridge/types';
import { errorAction, errorMessage, kindOf } from '../logic/errors';
import { isNewer } from '../logic/version';
import { T, fill } from '../i18n/zh-CN';
import { Heading, Primary } from '../ui/parts';
import { useShell } from '../ui/shell';
import { RestoreSection, clientName } from './restore';

export const LICENSE_FILES = [
  'FFmpeg-source.txt', 'GPL-3.0.txt', 'LGPL-2.1-FFmpeg.txt', 'MIT-upstream.txt', 'NOTICE-AirPlay.txt',
  'NOTICE-tapline-cli.txt', 'NOTICE-upstream.txt', 'OFL-JetBrains-Mono.txt', 'MIT-qrcode.txt',
];

function Credit() {
  const shell = useShell();
  return (
    <div class="credit">
      <p>{T.credit}</p>
      <p class="muted">{T.legal}</p>
      <button class="link" onClick={() => shell.go('about')}>{T.about}</button>
      <button class="link" onClick={() => shell.go('settings')}>{T.dashboard.settings}</button>
    </div>
  );
}

export function Dashboard() {
  const shell = useShell();
  const { status, statusError, progress, bootstrap } = shell;
  const [clients, setClients] = useState<AgentClient[]>([]);
  const [exported, setExported] = useState<string | null>(null);

  const detect = async () => {
    try {
      setClients(await shell.bridge.invoke('mcp_detect'));
      shell.setError(null);
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void detect() });
    }
  };
  useEffect(() => {
    void detect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    shell.report({ state: 'idle', say: status?.reachable ? T.dashboard.sayOnline : T.dashboard.sayOffline });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [status?.reachable]);

  const exportDiag = async () => {
    shell.setBusy(true);
    try {
      const r = await shell.bridge.invoke('diag_export');
      setExported(r.zipPath);
      shell.setError(null);
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void exportDiag() });
    } finally {
      shell.setBusy(false);
    }
  };

  const boardState = status?.reachable ? T.dashboard.online : status || statusError ? T.dashboard.offline : T.dashboard.pending;
  let phoneState: string;
  let phoneHint = '';
  if (progress.phone === 'android') {
    phoneState = T.dashboard.androidPending;
    phoneHint = T.dashboard.androidHint;
  } else {
    phoneState = status?.reachable && status.mirroring && !status.frozen ? T.dashboard.mirroring
      : status?.frozen ? T.dashboard.frozen : status ? T.dashboard.notMirroring : T.dashboard.pending;
  }
  const via = status?.via === 'wifi' ? T.dashboard.viaWifi : status?.via === 'ble' ? T.dashboard.viaBle : '';
  const connected = clients.filter((c) => c.connected);
  const drifted = clients.filter((c) => c.managed && c.installed && !c.connected);
  const firmware = shell.firmwareFor(progress.phone);
  const upgrade = !!status?.reachable && !!firmware && isNewer(firmware.version, status.firmware);
  const completed = !!progress.completedAt;

  return (
    <section class="screen dashboard">
      <Heading lines={[T.dashboard.title]} />
      <div class="tiles">
        <div class="tile" data-testid="tile-board">
          <h3>{T.dashboard.board}</h3>
          <strong>{boardState}</strong>
          {status?.boardId && <span>{status.boardId}</span>}
          {status?.firmware && <span>{fill(T.dashboard.firmware, { version: status.firmware })}</span>}
          {upgrade && <span class="chip">{fill(T.dashboard.upgradeHint, { old: status!.firmware ?? '', version: firmware!.version })}</span>}
        </div>
        <div class="tile" data-testid="tile-phone">
          <h3>{T.dashboard.phone}</h3>
          <strong>{phoneState}</strong>
          {phoneHint && <span>{phoneHint}</span>}
          {status?.name && <span>{status.name}{via && ` · ${via}`}</span>}
        </div>
        <div class="tile" data-testid="tile-clients">
          <h3>{T.dashboard.clients}</h3>
          <strong>{connected.length ? fill(T.dashboard.clientCount, { count: connected.length }) : T.dashboard.noClients}</strong>
          {connected.length > 0 && <span>{connected.map((c) => clientName(c.id)).join('、')}</span>}
        </div>
      </div>
      {statusError && statusError !== 'not_paired' && (
        <div class="error inline" role="alert" data-kind={statusError}>
          <p>{errorMessage(statusError)}</p>
          <button onClick={shell.bumpRefresh}>{errorAction(statusError)}</button>
        </div>
      )}
      {drifted.length > 0 && (
        <div class="notice">
          <p>{fill(T.dashboard.drift, { names: drifted.map((c) => clientName(c.id)).join('、') })}</p>
          <button onClick={() => { shell.setMarker('mcp'); shell.go('mcp'); }}>{T.dashboard.previewClients}</button>
        </div>
      )}
      <div class="actions">
        <button disabled={!progress.phone || shell.busy} data-testid="reflash" onClick={() => { shell.setMarker('flash'); shell.choosePortClear(); shell.go('plug'); }}>
          {upgrade ? T.dashboard.upgrade : T.dashboard.reflash}
        </button>
        <button disabled={!progress.phone || shell.busy} data-testid="repair" onClick={() => { shell.setMarker('pair'); shell.go('pair'); }}>{T.dashboard.repair}</button>
        <button disabled={shell.busy} data-testid="export" onClick={() => void exportDiag()}>{T.dashboard.export}</button>
      </div>
      {exported && <p class="notice ok" data-testid="exported">{fill(T.dashboard.exported, { path: shell.mask(exported) })}</p>}
      <RestoreSection onClients={setClients} />
      <details class="fold">
        <summary>{T.dashboard.details}</summary>
        <p>{fill(T.dashboard.bundledCli, { version: bootstrap.manifest.cli.version })}</p>
        <p>{bootstrap.verifiedCliVersion ? fill(T.dashboard.localCli, { version: bootstrap.verifiedCliVersion }) : T.dashboard.noLocalCli}</p>
        <ul>
          {clients.map((c) => (
            <li key={c.id}>{clientName(c.id)} · {c.connected ? T.dashboard.connected : c.installed ? T.dashboard.notConnected : T.dashboard.notInstalled}</li>
          ))}
        </ul>
      </details>
      <Credit />
      {completed && shell.nativeWindow ? (
        <Primary onClick={() => window.close()}>{T.dashboard.close}</Primary>
      ) : completed ? (
        <Primary onClick={() => shell.go('settings')}>{T.dashboard.settings}</Primary>
      ) : (
        <Primary onClick={() => shell.back()}>{T.dashboard.backToWizard}</Primary>
      )}
    </section>
  );
}

export function Settings() {
  const shell = useShell();
  const [confirm, setConfirm] = useState(false);
  return (
    <section class="screen settings">
      <Heading lines={[T.settings.title]} />
      <RestoreSection />
      <div class="restart">
        {!confirm ? (
          <button class="secondary" onClick={() => setConfirm(true)}>{T.settings.restart}</button>
        ) : (
          <>
            <p class="notice">{T.settings.restartHint}</p>
            <button class="danger" data-testid="restart-confirm" onClick={() => void shell.restart().catch((f) => shell.setError({ kind: kindOf(f) }))}>{T.settings.restartConfirm}</button>
          </>
        )}
      </div>
      <button class="link" onClick={() => shell.go('about')}>{T.about}</button>
      <Primary onClick={() => shell.go('dashboard')}>{T.settings.toDashboard}</Primary>
    </section>
  );
}

function LicenseViewer({ file }: { file: string }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <details class="fold license" onToggle={(e) => {
      if ((e.target as HTMLDetailsElement).open && text === null)
        fetch(`./licenses/${file}`).then((r) => r.text()).then(setText, () => setText(''));
    }}>
      <summary>{file}</summary>
      <pre>{text ?? T.loading}</pre>
    </details>
  );
}

export function About() {
  const shell = useShell();
  const { manifest, version } = shell.bootstrap;
  return (
    <section class="screen about">
      <div class="wordmark" aria-hidden="true">RUDIX</div>
      <Heading lines={[T.about]} />
      <p>{T.credit}</p>
      <p class="muted">{T.legal}</p>
      <p>{fill(T.source.appLine, { version })} · {fill(T.dashboard.bundledCli, { version: manifest.cli.version })}</p>
      {manifest.firmware.map((f) => (
        <p key={f.target}>{[f.target, fill(T.source.firmware, { version: f.version }), f.upstreamCommit].join(' · ')}</p>
      ))}
      <p class="note">{T.source.note}</p>
      <button onClick={() => void shell.bridge.invoke('open_external', { linkId: 'source', expectedUrl: shell.links.links.source }).catch((f) => shell.setError({ kind: kindOf(f) }))}>{T.source.open}</button>
      {LICENSE_FILES.map((f) => <LicenseViewer key={f} file={f} />)}
      <Primary onClick={() => shell.go('dashboard')}>{T.settings.toDashboard}</Primary>
    </section>
  );
}
