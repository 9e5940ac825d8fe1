import { useEffect, useRef, useState } from 'preact/hooks';
import { errorAction, errorMessage as errorMessageOf, errorSay, kindOf, type ErrorKind } from '../logic/errors';
import { JobFilter, cancellable, formatSize, meterTag, rowOf, type FlashEvent } from '../logic/flash';
import { T, fill } from '../i18n/zh-CN';
import { Heading, Primary, Rows, type RowStatus } from '../ui/parts';
import { useShell } from '../ui/shell';

const BACK_TO_PLUG: ErrorKind[] = ['no_device', 'multiple_devices', 'cable_or_disconnect', 'unsupported_chip'];

export function Flash() {
  const shell = useShell();
  const phone = shell.progress.phone ?? 'iphone';
  const firmware = shell.firmwareFor(phone);
  const [ready, setReady] = useState(false);
  const [jobId, setJobId] = useState<string | null>(null);
  const [stage, setStage] = useState<string | null>(null);
  const [percent, setPercent] = useState(0);
  const [done, setDone] = useState<string | null>(null);
  const [failed, setFailed] = useState<ErrorKind | null>(null);
  const [cancelFailed, setCancelFailed] = useState(false);
  const filter = useRef<JobFilter | null>(null);

  const apply = (e: FlashEvent) => {
    if (e.type === 'progress') {
      setStage(e.payload.stage);
      setPercent(e.payload.percent);
      return;
    }
    shell.setBusy(false);
    if (e.payload.ok) {
      setDone(e.payload.firmwareVersion ?? '');
      setPercent(100);
    } else {
      setFailed(kindOf(e.payload.error));
    }
  };

  useEffect(() => {
    filter.current = new JobFilter((e) => applyRef.current(e));
    const offP = shell.bridge.on('flash://progress', (p) => filter.current?.push({ type: 'progress', payload: p }));
    const offD = shell.bridge.on('flash://done', (d) => filter.current?.push({ type: 'done', payload: d }));
    setReady(true);
    return () => {
      offP();
      offD();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const applyRef = useRef(apply);
  applyRef.current = apply;

  useEffect(() => {
    // A failure is shown beside the rows; the bubble says what to do about it.
    if (failed) shell.report({ state: 'problem', percent, say: errorSay(failed) ?? T.shell.errorHint });
    else if (done !== null) shell.report({ state: 'success' });
    else if (jobId) shell.report({ state: 'working', percent, say: stage === 'manual_boot' ? T.flash.manual : null });
    else shell.report({ state: 'waiting' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [failed, done, jobId, stage, percent]);

  const start = async () => {
    setStage(null);
    setPercent(0);
    setDone(null);
    setFailed(null);
    setCancelFailed(false);
    setJobId(null);
    filter.current?.reset();
    shell.setError(null);
    shell.setBusy(true);
    try {
      const job = await shell.bridge.invoke('flash_start', { portId: shell.portId, target: phone });
      setJobId(job.jobId);
      filter.current?.started(job.jobId);
    } catch (failure) {
      shell.setBusy(false);
      setFailed(kindOf(failure));
    }
  };

  const cancel = async () => {
    if (!jobId) return;
    try {
      await shell.bridge.invoke('flash_cancel', { jobId });
    } catch {
      setCancelFailed(true);
    }
  };

  const current = stage ? rowOf(stage) : -1;
  const rowStatus = (i: number): RowStatus | undefined => {
    if (done !== null) return 'ok';
    if (i < current) return 'ok';
    if (i === current) return failed ? 'failed' : 'running';
    return undefined;
  };
  const label = (s: RowStatus | undefined) => (s === 'ok' ? T.flash.ok : s === 'running' ? T.flash.running : s === 'failed' ? T.flash.failed : undefined);
  const rows = T.flash.rows.map(([title, detail], i) => {
    let d: string = detail;
    if (i === 1 && (stage === 'manual_boot' || failed)) d = '';
    if (i === 2) d = firmware ? formatSize(firmware.size) : '';
    const st = rowStatus(i);
    return { title, detail: d, status: st, label: label(st) };
  });
  const running = jobId !== null && done === null && failed === null;

  return (
    <section class="screen flash">
      <Heading
        kicker={fill(T.flash.kicker, { version: firmware?.version ?? '', target: phone.toUpperCase() })}
        lines={[T.flash.title]}
        lead={stage && done === null && !failed ? T.flash.stageText[stage] : undefined}
      />
      <div class="meter" data-testid="flash-meter">
        <span class="meter-tag">{meterTag({ done: done !== null, failed: failed !== null, stage })}</span>
        <span class="meter-percent">{done !== null ? 100 : percent}%</span>
        <progress max={100} value={done !== null ? 100 : percent} />
      </div>
      {stage === 'manual_boot' && running && <p class="notice">{T.flash.manual}</p>}
      <Rows rows={rows} />
      {firmware && <p class="details">{fill(T.flash.details, { version: firmware.version, commit: firmware.upstreamCommit })}</p>}
      {done !== null && <p class="notice ok">{fill(T.flash.done, { version: done })}</p>}
      {failed && <div class="error inline" role="alert" data-kind={failed}><p>{errorMessageOf(failed)}</p></div>}
      {running && cancellable(stage) && <button class="secondary" onClick={() => void cancel()}>{T.flash.cancel}</button>}
      {cancelFailed && <p class="notice">{T.flash.cancelFailed}</p>}
      {done !== null ? (
        <Primary onClick={() => void shell.advance()}>{T.next}</Primary>
      ) : failed ? (
        <Primary onClick={() => (BACK_TO_PLUG.includes(failed) ? shell.go('plug') : void start())}>{errorAction(failed)}</Primary>
      ) : (
        <Primary disabled={!ready || running || !shell.portId} onClick={() => void start()}>{T.flash.start}</Primary>
      )}
    </section>
  );
}

