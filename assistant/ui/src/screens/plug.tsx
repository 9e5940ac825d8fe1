import { useEffect, useRef, useState } from 'preact/hooks';
import type { Board } from '../bridge/types';
import { kindOf } from '../logic/errors';
import { AutoSelect } from '../logic/ports';
import { T, fill } from '../i18n/zh-CN';
import { Heading, Primary } from '../ui/parts';
import { useShell } from '../ui/shell';

const NO_BOARD_MS = 30_000;

export function Plug() {
  const shell = useShell();
  const [boards, setBoards] = useState<Board[]>([]);
  const [timedOut, setTimedOut] = useState(false);
  const [round, setRound] = useState(0);
  const selectRef = useRef<(portId: string, automatic: boolean) => Promise<void>>(async () => {});
  const auto = useRef<AutoSelect | null>(null);
  if (!auto.current) auto.current = new AutoSelect((portId) => void selectRef.current(portId, true));
  const selecting = useRef(false);
  const boardsRef = useRef<Board[]>([]);

  const select = async (portId: string, automatic: boolean) => {
    if (selecting.current) return;
    selecting.current = true;
    try {
      const board = await shell.bridge.invoke('device_select', { portId, automatic });
      shell.choosePort(board.portId);
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void select(portId, automatic) });
    } finally {
      selecting.current = false;
    }
  };

  selectRef.current = select;

  useEffect(() => {
    let alive = true;
    setTimedOut(false);
    const take = (list: Board[]) => {
      if (!alive) return;
      boardsRef.current = list;
      if (!auto.current!.take(list.map((b) => b.portId))) return;
      setBoards(list);
      shell.setError(null);
    };
    const offChanged = shell.bridge.on('device://changed', take);
    const offError = shell.bridge.on('device://error', (e) => alive && shell.setError({ kind: kindOf(e) }));
    shell.bridge.invoke('devices_list').then(take, (f) => alive && shell.setError({ kind: kindOf(f), retry: () => setRound((r) => r + 1) }));
    const timer = setTimeout(() => {
      if (alive && boardsRef.current.length === 0) setTimedOut(true);
    }, NO_BOARD_MS);
    return () => {
      alive = false;
      offChanged();
      offError();
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [round]);

  useEffect(() => {
    shell.report(timedOut ? { state: 'problem', say: T.plug.lostSay } : { state: 'waiting' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [timedOut]);

  const many = boards.length > 1;
  return (
    <section class="screen plug">
      {many ? (
        <Heading lines={[T.plug.manyTitle]} lead={T.plug.manyLead} />
      ) : timedOut ? (
        <Heading lines={[T.plug.lostTitle1, T.plug.lostTitle2]} lead={T.plug.lostLead} />
      ) : (
        <Heading lines={[T.plug.title1, T.plug.title2]} lead={T.plug.lead} />
      )}
      <p class="chip" data-testid="plug-chip">
        {boards.length === 1 ? fill(T.plug.found, { label: boards[0].label }) : timedOut ? T.plug.lostChip : T.plug.chip}
      </p>
      {many && (
        <div class="choices">
          {boards.map((b) => (
            <button key={b.portId} onClick={() => void select(b.portId, false)}>
              {b.label} ({b.portId})
            </button>
          ))}
        </div>
      )}
      <p class="help">{timedOut ? T.plug.lostHelp : T.plug.help}</p>
      <Primary disabled={!timedOut} onClick={() => setRound((r) => r + 1)}>{T.retry}</Primary>
    </section>
  );
}
