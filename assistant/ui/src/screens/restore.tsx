import { useState } from 'preact/hooks';
import type { AgentClient, ApplyResult, ConfigPatch } from '../bridge/types';
import { kindOf } from '../logic/errors';
import { T, fill } from '../i18n/zh-CN';
import { useShell } from '../ui/shell';
import { ErrorGroups } from './mcp';

export const clientName = (id: string) => T.clients[id] ?? id;

// Removing the assistant's entries from AI clients through the backup journal.
export function RestoreSection({ onClients }: { onClients?: (clients: AgentClient[]) => void }) {
  const shell = useShell();
  const [open, setOpen] = useState(false);
  const [patches, setPatches] = useState<ConfigPatch[] | null>(null);
  const [results, setResults] = useState<ApplyResult[]>([]);

  const load = async (): Promise<void> => {
    try {
      const clients = await shell.bridge.invoke('mcp_detect');
      onClients?.(clients);
      const managed = clients.filter((c) => c.managed).map((c) => c.id);
      setPatches(managed.length ? await shell.bridge.invoke('mcp_restore_preview', { clientIds: managed }) : []);
      shell.setError(null);
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void load() });
    }
  };

  const restoreOne = async (clientId: string) => {
    shell.setBusy(true);
    try {
      await shell.bridge.invoke('mcp_restore_backup', { clientId });
      setResults([{ clientId, ok: true }]);
    } catch (failure) {
      setResults([{ clientId, ok: false, error: { kind: kindOf(failure), detail: '' } }]);
    } finally {
      shell.setBusy(false);
    }
    await load();
  };

  const restoreAll = async (ids: string[]) => {
    shell.setBusy(true);
    try {
      setResults(await shell.bridge.invoke('mcp_remove', { clientIds: ids }));
    } catch (failure) {
      shell.setError({ kind: kindOf(failure), retry: () => void restoreAll(ids) });
    } finally {
      shell.setBusy(false);
    }
    await load();
  };

  if (!open) {
    return (
      <div class="restore">
        <button class="secondary" data-testid="restore-open" onClick={() => { setOpen(true); setResults([]); void load(); }}>{T.restore.open}</button>
      </div>
    );
  }
  const restorable = (patches ?? []).filter((p) => !p.error);
  return (
    <div class="restore open" data-testid="restore">
      <h2>{T.restore.title}</h2>
      {patches !== null && <p class="lead">{patches.length === 0 ? T.restore.none : T.restore.lead}</p>}
      {(patches ?? []).map((p) => (
        <div class="patch" key={p.clientId}>
          <h3>{clientName(p.clientId)}</h3>
          <p class="path">{shell.mask(p.path)}</p>
          <div class="diff">
            <div><h4>{T.restore.before}</h4><pre>{p.before ? shell.mask(p.before) : T.mcp.none}</pre></div>
            <div><h4>{T.restore.after}</h4><pre>{p.after ? shell.mask(p.after) : T.mcp.none}</pre></div>
          </div>
          {p.removeFile && <p class="notice">{T.restore.removeFile}</p>}
          {!p.error && <button disabled={shell.busy} onClick={() => void restoreOne(p.clientId)}>{fill(T.restore.confirmOne, { client: clientName(p.clientId) })}</button>}
        </div>
      ))}
      {restorable.length > 1 && (
        <button class="danger" disabled={shell.busy} onClick={() => void restoreAll(restorable.map((p) => p.clientId))}>{T.restore.confirmAll}</button>
      )}
      {results.filter((r) => r.ok).map((r) => <p class="notice ok" key={r.clientId}>{fill(T.restore.restored, { client: clientName(r.clientId) })}</p>)}
      <ErrorGroups patches={patches ?? []} results={results} />
      <button class="link" onClick={() => setOpen(false)}>{T.restore.close}</button>
    </div>
  );
}
